# The allocation check of the routing, unit-base, filter, delay, ramp and
# centre process paths replaces the global operator new, so it is an
# executable of its own.
qp_test_program(engine_route_alloc_tests SOURCES tests/route_alloc/route_alloc_test.cpp
  DEPS qp_units RELEASE)
