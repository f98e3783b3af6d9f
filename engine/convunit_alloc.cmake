# The convolution unit's allocation check replaces the global operator new and
# delete, so it is an executable of its own.
add_executable(engine_convunit_alloc_tests tests/conv_unit_alloc/conv_unit_alloc_test.cpp)
target_link_libraries(engine_convunit_alloc_tests PRIVATE qp_engine qp_juce_runtime GTest::gtest GTest::gtest_main)
qp_target_defaults(engine_convunit_alloc_tests)
set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS engine_convunit_alloc_tests)
add_test(NAME engine_convunit_alloc_tests COMMAND engine_convunit_alloc_tests --gtest_brief=1)
set_tests_properties(engine_convunit_alloc_tests PROPERTIES LABELS engine TIMEOUT 120)
