# The allocation-counting test replaces the global operator new, so it gets an
# executable of its own instead of joining the folder's test binary.
qp_test_program(engine_proc_alloc_tests SOURCES tests/proc_alloc/proc_alloc_test.cpp
  DEPS qp_processor TIMEOUT 300 RELEASE)
