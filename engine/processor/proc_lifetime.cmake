# Instances created, changed and freed from a host's thread at random moments:
# a program of its own, so that the sanitizer trees can build and run it alone.
qp_test_program(engine_proc_lifetime_tests SOURCES tests/lifetime/proc_lifetime_test.cpp
  DEPS qp_processor TIMEOUT 600)
if(TARGET engine_proc_lifetime_tests)
  # The room fixtures of the units' tests.
  target_include_directories(engine_proc_lifetime_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../units/tests)
endif()
