# The lock check of the delay's and the advanced centre's process paths
# stands in front of the C library's mutex calls, so it is an executable of
# its own. The sanitizers intercept the same calls: under them it runs the
# same threads without counting (a race check of the hand-overs).
qp_test_program(engine_centre_locks_tests SOURCES tests/centre_locks/centre_locks_test.cpp
  DEPS qp_units ${CMAKE_DL_LIBS} RELEASE)
if(QP_SANITIZE)
  target_compile_definitions(engine_centre_locks_tests PRIVATE QP_LOCK_HOOKS_OFF=1)
endif()
