# The allocation check of the tap-delay unit's process paths replaces the
# global operator new and delete, so it is an executable of its own.
add_executable(engine_tap_alloc_tests tests/tap_alloc/tap_alloc_test.cpp)
target_link_libraries(engine_tap_alloc_tests PRIVATE qp_engine qp_juce_runtime GTest::gtest GTest::gtest_main)
qp_target_defaults(engine_tap_alloc_tests)
set_property(GLOBAL APPEND PROPERTY QP_TEST_TARGETS engine_tap_alloc_tests)
add_test(NAME engine_tap_alloc_tests COMMAND engine_tap_alloc_tests --gtest_brief=1)
set_tests_properties(engine_tap_alloc_tests PROPERTIES LABELS engine TIMEOUT 120
  ENVIRONMENT "QP_BUNDLE_FOLDER=/nonexistent-qp-tap-alloc")
