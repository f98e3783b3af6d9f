# The allocation-counting test replaces the global operator new, so it gets an
# executable of its own instead of joining the folder's test binary.
add_executable(engine_proc_alloc_tests tests/proc_alloc/proc_alloc_test.cpp)
target_include_directories(engine_proc_alloc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(engine_proc_alloc_tests PRIVATE qp_engine qp_juce_runtime GTest::gtest GTest::gtest_main)
qp_target_defaults(engine_proc_alloc_tests)
set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS engine_proc_alloc_tests)
add_test(NAME engine_proc_alloc_tests COMMAND engine_proc_alloc_tests --gtest_brief=1)
set_tests_properties(engine_proc_alloc_tests PROPERTIES LABELS engine TIMEOUT 300)
