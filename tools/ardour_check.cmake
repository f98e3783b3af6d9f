# The measurement behind tools/ardour-check.sh (steps beyond a sine's own,
# runs of exact zeros, the WAV reader; for the reopen check the edit of a
# saved plug-in state and the impulse's alignment) on made-up signals and
# files with known faults. The checks in Ardour itself are run by hand:
# Ardour is not a CI package.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME tools_ardour_check_measure
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ardour-check.py --self-test)
  set_tests_properties(tools_ardour_check_measure PROPERTIES LABELS tools TIMEOUT 120)
endif()
