# The measurement behind tools/ardour-check.sh (steps beyond a sine's own,
# runs of exact zeros, the WAV reader) on made-up signals with known faults.
# The check in Ardour itself is run by hand: Ardour is not a CI package.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME tools_ardour_check_measure
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ardour-check.py --self-test)
  set_tests_properties(tools_ardour_check_measure PROPERTIES LABELS tools TIMEOUT 120)
endif()
