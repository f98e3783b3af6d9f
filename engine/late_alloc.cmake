# The allocation check of the late reverberation's and the advanced centre's
# process paths replaces the global operator new, so it is an executable of
# its own.
add_executable(engine_late_alloc_tests tests/late_alloc/late_alloc_test.cpp)
target_link_libraries(engine_late_alloc_tests PRIVATE qp_engine qp_juce_runtime GTest::gtest GTest::gtest_main)
qp_target_defaults(engine_late_alloc_tests)
set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS engine_late_alloc_tests)
add_test(NAME engine_late_alloc_tests COMMAND engine_late_alloc_tests --gtest_brief=1)
set_tests_properties(engine_late_alloc_tests PROPERTIES LABELS engine TIMEOUT 120)
