# The processor as a client of a real Q3DHost with real bus and mixer clients
# (lipc_clientd): a program of its own, since it needs the host's programs.
qp_test_program(engine_session_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_process/session_process_test.cpp
  DEPS qp_engine qp_juce_runtime TIMEOUT 300)
if(TARGET engine_session_tests)
  target_include_directories(engine_session_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/tests)
  add_dependencies(engine_session_tests Q3DHost lipc_clientd lipc_probe)
  target_compile_definitions(engine_session_tests PRIVATE
    QP_Q3DHOST_PATH="$<TARGET_FILE:Q3DHost>"
    QP_LIPC_PROBE_PATH="$<TARGET_FILE:lipc_probe>"
    QP_LIPC_CLIENTD_PATH="$<TARGET_FILE:lipc_clientd>")
endif()

# The real plug-in in jalv joins a running Q3DHost and leaves it (the plug-in
# formats are built in the release tree only).
if(NOT QP_SANITIZE AND TARGET QuintaraPro_LV2)
  add_test(NAME plugin_jalv_session
    COMMAND ${CMAKE_SOURCE_DIR}/plugin/tests/jalv_session_smoke.sh "$<TARGET_FILE_DIR:QuintaraPro_LV2>" "${QP_LV2_URI}"
            "$<TARGET_FILE:Q3DHost>" "$<TARGET_FILE:lipc_clientd>")
  set_tests_properties(plugin_jalv_session PROPERTIES LABELS plugin TIMEOUT 60 RUN_SERIAL TRUE)
endif()
