# The twelve ambience presets: generated at build time by presetgen from the
# default state record (deterministic) and embedded as
# BinaryData::QPSmallMono_amb ... BinaryData::QPOpenSurround_amb (with their
# ...Size constants) in the library qp_res_presets, header
# BinaryData_presets.h.
#
# qp_presets holds the JUCE-free state record and preset loader
# (engine/control/QPState.cpp, engine/control/QPPresets.cpp) for targets
# outside the plug-in tree: the preset fuzzer. The control library compiles
# the same sources itself and links qp_res_presets
# (engine/control/QPPresets.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

add_executable(presetgen ${CMAKE_CURRENT_LIST_DIR}/presetgen.cpp)
target_include_directories(presetgen PRIVATE ${CMAKE_SOURCE_DIR}/engine/control ${CMAKE_SOURCE_DIR}/engine/tables)
qp_target_defaults(presetgen)

set(_qp_presets_dir ${CMAKE_CURRENT_BINARY_DIR}/presets)
set(_qp_preset_files)
set(_qp_preset_pairs)
foreach(_room IN ITEMS Small Medium Large Open)
  foreach(_layout IN ITEMS Mono Stereo Surround)
    list(APPEND _qp_preset_files ${_qp_presets_dir}/QP${_room}${_layout}.amb)
    list(APPEND _qp_preset_pairs QP${_room}${_layout}_amb=${_qp_presets_dir}/QP${_room}${_layout}.amb)
  endforeach()
endforeach()
add_custom_command(OUTPUT ${_qp_preset_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_qp_presets_dir}
  COMMAND presetgen ${_qp_presets_dir}
  DEPENDS presetgen
  COMMENT "Generating the ambience presets"
  VERBATIM)
qp_embed_resources(qp_res_presets NAMESPACE BinaryData HEADER BinaryData_presets.h FILES ${_qp_preset_pairs})

add_library(qp_presets STATIC ${CMAKE_SOURCE_DIR}/engine/control/QPState.cpp ${CMAKE_SOURCE_DIR}/engine/control/QPPresets.cpp)
target_include_directories(qp_presets PUBLIC ${CMAKE_SOURCE_DIR}/engine/control ${CMAKE_SOURCE_DIR}/engine/tables)
target_link_libraries(qp_presets PUBLIC qp_res_presets)
qp_target_defaults(qp_presets)

qp_fuzzer(preset_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/presets_fuzz.cpp DEPS qp_presets)
if(TARGET preset_fuzzer)
  # The twelve presets seed the fuzzer's corpus with well-formed records.
  add_custom_command(TARGET preset_fuzzer POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${_qp_preset_files} ${CMAKE_CURRENT_BINARY_DIR}/preset_fuzzer_corpus
    VERBATIM)
  add_dependencies(preset_fuzzer qp_res_presets)
endif()
