# The allocation check of the late reverberation's and the advanced centre's
# process paths replaces the global operator new, so it is an executable of
# its own.
qp_test_program(engine_late_alloc_tests SOURCES tests/late_alloc/late_alloc_test.cpp
  DEPS qp_units)
