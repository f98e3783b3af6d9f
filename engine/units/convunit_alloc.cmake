# The convolution unit's allocation check replaces the global operator new and
# delete, so it is an executable of its own.
qp_test_program(engine_convunit_alloc_tests SOURCES tests/conv_unit_alloc/conv_unit_alloc_test.cpp
  DEPS qp_units)
