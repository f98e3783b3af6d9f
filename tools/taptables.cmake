# The two ambience tap tables: generated at build time by ambiencegen (text
# form, then the binary form read back through the engine's own table reader)
# and embedded as BinaryData::QPAmbience1_txt_bin and QPAmbience2_txt_bin (with
# their ...Size constants) in the library qp_res_taptables, header
# BinaryData_taptables.h. The text tables stay in the build tree
# (taptables/QPAmbience1.txt, QPAmbience2.txt) for tests and for placing next
# to a bundle.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# The table reader without JUCE: the generator and the fuzzer build on it.
add_library(qp_ambience_reader STATIC
  ${CMAKE_SOURCE_DIR}/engine/tables/AmbienceTable.cpp
  ${CMAKE_SOURCE_DIR}/engine/tables/Channels.cpp)
target_include_directories(qp_ambience_reader PUBLIC ${CMAKE_SOURCE_DIR}/engine/tables)
qp_target_defaults(qp_ambience_reader)

add_executable(ambiencegen ${CMAKE_CURRENT_LIST_DIR}/ambiencegen.cpp)
target_link_libraries(ambiencegen PRIVATE qp_ambience_reader)
qp_target_defaults(ambiencegen)

set(QP_TAPTABLES_DIR ${CMAKE_CURRENT_BINARY_DIR}/taptables CACHE INTERNAL "Generated ambience tap tables")
set(_qp_tap_outputs
  ${QP_TAPTABLES_DIR}/QPAmbience1.txt ${QP_TAPTABLES_DIR}/QPAmbience2.txt
  ${QP_TAPTABLES_DIR}/QPAmbience1.txt.bin ${QP_TAPTABLES_DIR}/QPAmbience2.txt.bin)
add_custom_command(OUTPUT ${_qp_tap_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QP_TAPTABLES_DIR}
  COMMAND ambiencegen ${QP_TAPTABLES_DIR}
  DEPENDS ambiencegen
  COMMENT "Generating the ambience tap tables"
  VERBATIM)
qp_embed_resources(qp_res_taptables NAMESPACE BinaryData HEADER BinaryData_taptables.h FILES
  QPAmbience1_txt_bin=${QP_TAPTABLES_DIR}/QPAmbience1.txt.bin
  QPAmbience2_txt_bin=${QP_TAPTABLES_DIR}/QPAmbience2.txt.bin)
add_custom_target(qp_taptables_text DEPENDS ${QP_TAPTABLES_DIR}/QPAmbience1.txt ${QP_TAPTABLES_DIR}/QPAmbience2.txt)
add_dependencies(qp_res_taptables qp_taptables_text)

# The engine is configured after tools/: link its units (the tap-delay unit)
# to the tables once every folder has been read; the tables' and the units'
# tests read the text tables.
function(_qp_link_taptables)
  if(TARGET qp_units)
    target_link_libraries(qp_units PUBLIC qp_res_taptables)
  endif()
  if(TARGET engine_tables_tests)
    target_link_libraries(engine_tables_tests PRIVATE qp_res_taptables)
  endif()
  foreach(tests IN ITEMS engine_tables_tests engine_units_tests)
    if(TARGET ${tests})
      target_compile_definitions(${tests} PRIVATE QP_TAPTABLES_DIR="${QP_TAPTABLES_DIR}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qp_link_taptables)

# Fuzzing the text reader: bytes in as a placed file's content, for every
# group and input count.
qp_fuzzer(fuzz_ambience_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/ambiencegen_fuzz.cpp
  DEPS qp_ambience_reader)
if(QP_FUZZ)
  # A seed in the shape of a real table, so the fuzzer starts inside sections.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_ambience_text_corpus/seed_table.txt
    "; seed\n[L->L]\nDelay;Gain;Polarity\n-1;-1.5;0\n82;-6.68;0\n120;-22.7;1\n"
    "[R->L]\nDelay;Gain;Polarity\n138;-18.9;1\n[L->HLS] extra\ncaption\n200;-30;0\n"
    "[R->R]\n\n3989;-59.9;1\n[L->C]\nx\n0;0;0\n")
endif()
