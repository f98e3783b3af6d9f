# The allocation and lock check of the late reverberation's and the advanced
# centre's process paths replaces the global operator new and stands in front
# of the C library's mutex calls, so it is an executable of its own. Under the
# sanitizers, which intercept the same mutex calls, it runs the same threads
# without counting locks (a race check of the hand-overs).
qp_test_program(engine_late_alloc_tests SOURCES tests/late_alloc/late_alloc_test.cpp
  DEPS qp_units ${CMAKE_DL_LIBS} RELEASE)
if(QP_SANITIZE)
  target_compile_definitions(engine_late_alloc_tests PRIVATE QP_LOCK_HOOKS_OFF=1)
endif()
