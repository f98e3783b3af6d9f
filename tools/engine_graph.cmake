# The control model and the processor form no loop of includes and calls:
# the processor calls the model, the model reaches the processor's core
# through its interface, and the core never calls the model back.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME tools_engine_graph_layers
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/engine-graph.py --check ${CMAKE_SOURCE_DIR})
  set_tests_properties(tools_engine_graph_layers PROPERTIES LABELS "tools;engine" TIMEOUT 60)
endif()
