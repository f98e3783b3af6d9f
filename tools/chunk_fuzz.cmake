# libFuzzer target for the legacy binary plug-in state reader
# (engine/control/QPStateChunk.cpp, JUCE-free), built on the state record of
# qp_presets, and for the client configuration of the XML state (lipc, on
# the small element type of lipc/tests). The engine library compiles the
# same source itself.
qp_fuzzer(legacy_state_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/engine/control/QPStateChunk.cpp DEPS qp_presets lipc)
if(TARGET legacy_state_fuzzer)
  target_include_directories(legacy_state_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/lipc/tests)
endif()
