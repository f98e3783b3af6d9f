# libFuzzer target for the legacy binary plug-in state reader
# (engine/control/QPStateChunk.cpp, JUCE-free), built on the state record of
# qp_presets. The engine library compiles the same source itself.
qp_fuzzer(legacy_state_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/engine/control/QPStateChunk.cpp DEPS qp_presets)
