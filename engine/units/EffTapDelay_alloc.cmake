# The allocation check of the tap-delay unit's process paths replaces the
# global operator new and delete, so it is an executable of its own.
qp_test_program(engine_tap_alloc_tests SOURCES tests/tap_alloc/tap_alloc_test.cpp
  DEPS qp_units
  ENVIRONMENT "QP_BUNDLE_FOLDER=/nonexistent-qp-tap-alloc" RELEASE)

# The block thread's mutex calls and allocations while a control thread
# rebuilds: it stands in front of the mutex calls as well, which the thread
# sanitizer intercepts itself.
if(NOT QP_SANITIZE)
  qp_test_program(engine_tap_rt_tests SOURCES tests/tap_alloc/tap_rt_test.cpp
    DEPS qp_units ${CMAKE_DL_LIBS}
    ENVIRONMENT "QP_BUNDLE_FOLDER=/nonexistent-qp-tap-rt" RELEASE)
endif()
