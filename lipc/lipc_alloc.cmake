# The allocation-counting test of the audio path replaces the global
# operator new, so it gets an executable of its own.
qp_test_program(lipc_alloc_tests SOURCES tests/alloc/client_slices_alloc_test.cpp DEPS lipc TIMEOUT 120 RELEASE)
