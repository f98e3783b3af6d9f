# lipc_hostile: a client gone bad, writing chosen or random values into any
# session object; and the robustness tests that run it against a real
# Q3DHost and lipc_clientd pair. A program of their own, so that CTest runs
# them beside host_tests.
add_executable(lipc_hostile tests/hostile/lipc_hostile.cpp)
target_link_libraries(lipc_hostile PRIVATE lipc)
qp_target_defaults(lipc_hostile)

qp_test_program(host_hostile_tests SOURCES tests/hostile/hostile_process_test.cpp tests/hostile/hostile_clients_test.cpp
                tests/hostile/hostile_pool_race_test.cpp tests/hostile/hostile_names_test.cpp DEPS qhost TIMEOUT 900 SHARDS 4)
if(TARGET host_hostile_tests)
  add_dependencies(host_hostile_tests Q3DHost lipc_clientd lipc_hostile lipc_probe)
  target_compile_definitions(host_hostile_tests PRIVATE QP_Q3DHOST_PATH="$<TARGET_FILE:Q3DHost>"
                                                        QP_LIPC_PROBE_PATH="$<TARGET_FILE:lipc_probe>"
                                                        QP_LIPC_CLIENTD_PATH="$<TARGET_FILE:lipc_clientd>"
                                                        QP_LIPC_HOSTILE_PATH="$<TARGET_FILE:lipc_hostile>")
  # Under the thread sanitizer the rows whose host threads race something of
  # their own: the pool raced by the clients, clients that misbehave or are
  # killed while they join. The rows that write garbage into the session's
  # objects, and the name rows, run in the other trees: a write from another
  # process is no race this sanitizer can see, and what they check is memory
  # safety and the host's answers.
  if(QP_SANITIZE STREQUAL "thread")
    foreach(n RANGE 1 4)
      set_property(TEST host_hostile_tests_${n}of4 APPEND PROPERTY ENVIRONMENT
        "GTEST_FILTER=Races/PoolRaceRows.*:Cases/ClientsRows.*:ClientsSession.*")
    endforeach()
  endif()
endif()
