# lipc_clientd: LIPC::Client objects in a process of their own, for the
# real-process tests of the client and of the host.
add_executable(lipc_clientd tests/lipc_clientd/lipc_clientd.cpp)
target_link_libraries(lipc_clientd PRIVATE lipc)
qp_target_defaults(lipc_clientd)
if(TARGET host_tests)
  add_dependencies(host_tests lipc_clientd)
  target_compile_definitions(host_tests PRIVATE QP_LIPC_CLIENTD_PATH="$<TARGET_FILE:lipc_clientd>")
endif()
