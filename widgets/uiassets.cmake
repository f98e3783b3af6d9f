# The widget kit's images and typeface streams: drawn at build time by
# tools/uiassets from the list in tools/uiassets.list (one block a line) and embedded per
# group namespace: qp_res_ui_BinaryData (BinaryData, header
# BinaryData_images.h), qp_res_ui_Kivo_BinaryData (Kivo::BinaryData,
# Kivo_BinaryData.h), qp_res_ui_Kivo_BinaryData2, qp_res_ui_Kivo_Fonts and one
# library per page-background and grid group. Built only with the plug-in;
# the generator links juce_graphics and nothing else of JUCE.
#
# For the name indexes (widgets/resources.cmake) the list is kept in global
# properties: QP_UI_GROUPS (the groups in list order), QP_UI_SYMBOLS_<group>
# (its symbols in list order, group with :: as _) and QP_UI_LIBRARIES.
include(${CMAKE_SOURCE_DIR}/tools/embed.cmake)
find_package(ZLIB REQUIRED)

juce_add_console_app(uiassets PRODUCT_NAME "uiassets")
target_sources(uiassets PRIVATE ${CMAKE_SOURCE_DIR}/tools/uiassets.cpp)
target_compile_definitions(uiassets PRIVATE JUCE_USE_CURL=0 JUCE_WEB_BROWSER=0 JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_STANDALONE_APPLICATION=1)
target_link_libraries(uiassets PRIVATE juce::juce_graphics ZLIB::ZLIB juce::juce_recommended_config_flags)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tools/uiassets.cpp PROPERTIES COMPILE_OPTIONS "${QP_WARNINGS}")

set(QP_FONT_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "Folder of the DejaVu fonts (fonts-dejavu-core)")
mark_as_advanced(QP_FONT_DIR)

set(_qp_ui_list ${CMAKE_SOURCE_DIR}/tools/uiassets.list)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qp_ui_list})
set(_qp_ui_dir ${CMAKE_CURRENT_BINARY_DIR}/uiassets)
set(QP_UI_ASSET_DIR ${_qp_ui_dir} CACHE INTERNAL "Generated widget kit images and typefaces")

file(STRINGS ${_qp_ui_list} _qp_ui_lines)
set(_qp_ui_groups)
set(_qp_ui_outputs)
foreach(_line IN LISTS _qp_ui_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^([A-Za-z0-9_:]+)[ \t]+([A-Za-z0-9_]+)" _m "${_line}")
  set(_group ${CMAKE_MATCH_1})
  set(_symbol ${CMAKE_MATCH_2})
  string(REPLACE "::" "_" _gid "${_group}")
  if(NOT _gid IN_LIST _qp_ui_groups)
    list(APPEND _qp_ui_groups ${_gid})
    set(_qp_ui_ns_${_gid} ${_group})
    set(_qp_ui_pairs_${_gid})
    set_property(GLOBAL PROPERTY QP_UI_SYMBOLS_${_gid})
  endif()
  list(APPEND _qp_ui_pairs_${_gid} ${_symbol}=${_qp_ui_dir}/${_gid}/${_symbol})
  list(APPEND _qp_ui_outputs ${_qp_ui_dir}/${_gid}/${_symbol})
  set_property(GLOBAL APPEND PROPERTY QP_UI_SYMBOLS_${_gid} ${_symbol})
endforeach()

add_custom_command(OUTPUT ${_qp_ui_outputs}
  COMMAND uiassets ${_qp_ui_list} ${QP_FONT_DIR} ${_qp_ui_dir}
  DEPENDS uiassets ${_qp_ui_list}
  COMMENT "Drawing the widget kit's images and typefaces"
  VERBATIM)
add_custom_target(qp_ui_assets DEPENDS ${_qp_ui_outputs})

set(_qp_ui_libraries)
foreach(_gid IN LISTS _qp_ui_groups)
  if(_gid STREQUAL "BinaryData")
    set(_header BinaryData_images.h)
  else()
    set(_header ${_gid}.h)
  endif()
  qp_embed_resources(qp_res_ui_${_gid} NAMESPACE ${_qp_ui_ns_${_gid}} HEADER ${_header} FILES ${_qp_ui_pairs_${_gid}})
  add_dependencies(qp_res_ui_${_gid} qp_ui_assets)
  list(APPEND _qp_ui_libraries qp_res_ui_${_gid})
endforeach()
set_property(GLOBAL PROPERTY QP_UI_GROUPS ${_qp_ui_groups})
set_property(GLOBAL PROPERTY QP_UI_LIBRARIES ${_qp_ui_libraries})

# Two runs of the generator give byte-identical blocks.
add_test(NAME uiassets_repeatable
  COMMAND ${CMAKE_COMMAND} -DUIASSETS=$<TARGET_FILE:uiassets> -DLIST=${_qp_ui_list} -DFONTS=${QP_FONT_DIR}
    -DBUILT=${_qp_ui_dir} -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/uiassets_again
    -P ${CMAKE_SOURCE_DIR}/cmake/UiAssetsRepeat.cmake)
set_tests_properties(uiassets_repeatable PROPERTIES LABELS widgets TIMEOUT 300)
