# The convolution unit's allocation and lock check replaces the global
# operator new and delete and stands in front of the C library's mutex calls,
# so it is an executable of its own. The sanitizers intercept the same mutex
# calls: under them it runs the same threads without counting locks (a race
# check of the hand-overs).
qp_test_program(engine_convunit_alloc_tests SOURCES tests/conv_unit_alloc/conv_unit_alloc_test.cpp
  DEPS qp_units ${CMAKE_DL_LIBS} RELEASE)
if(QP_SANITIZE)
  target_compile_definitions(engine_convunit_alloc_tests PRIVATE QP_LOCK_HOOKS_OFF=1)
endif()
