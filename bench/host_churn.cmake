# The session under churn with real processes: quiet and churn side by side
# for a receiver fed by a sender, the host's memory under group-key churn
# and the soak of many rounds of clients; not a test (see the header).
if(TARGET qhost AND TARGET lipc_clientd)
  add_executable(host_churn_bench host_churn_bench.cpp)
  target_include_directories(host_churn_bench PRIVATE ${CMAKE_SOURCE_DIR}/host/tests)
  target_link_libraries(host_churn_bench PRIVATE lipc GTest::gtest GTest::gtest_main)
  qp_target_defaults(host_churn_bench)
  add_dependencies(host_churn_bench Q3DHost lipc_clientd lipc_probe)
  target_compile_definitions(host_churn_bench PRIVATE
    QP_Q3DHOST_PATH="$<TARGET_FILE:Q3DHost>" QP_LIPC_PROBE_PATH="$<TARGET_FILE:lipc_probe>"
    QP_LIPC_CLIENTD_PATH="$<TARGET_FILE:lipc_clientd>")
endif()
