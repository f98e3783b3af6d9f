# The allocation check of the tap-delay unit's process paths replaces the
# global operator new and delete, so it is an executable of its own.
qp_test_program(engine_tap_alloc_tests SOURCES tests/tap_alloc/tap_alloc_test.cpp
  DEPS qp_units
  ENVIRONMENT "QP_BUNDLE_FOLDER=/nonexistent-qp-tap-alloc")
