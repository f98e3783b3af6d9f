# The offline LV2 host used by the plug-in's black-box tests and the README,
# on the small lilv host (qp_lv2host: also the instance benchmark's and the
# tests' state encoder) and the WAV writer both offline hosts share
# (qp_renderio), with what keeps a render from leaving files, folders or
# processes behind (renderguard.cpp) and the run both tools make alike:
# options, blocks, latency lines, outputs, the exit (renderrun.cpp).
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET GLOBAL lilv-0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
add_library(qp_lv2host STATIC ${CMAKE_CURRENT_LIST_DIR}/lv2host.cpp)
target_include_directories(qp_lv2host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qp_lv2host PUBLIC PkgConfig::LILV)
qp_target_defaults(qp_lv2host)
# The render tools check a state with the state format's own pure functions
# (the record's bounds, the parameter value text), compiled in here: they
# need nothing else of the engine.
add_library(qp_renderio STATIC ${CMAKE_CURRENT_LIST_DIR}/renderio.cpp ${CMAKE_CURRENT_LIST_DIR}/renderguard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderrun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderinput.cpp
  ${CMAKE_SOURCE_DIR}/engine/control/QPStateChunk.cpp ${CMAKE_SOURCE_DIR}/engine/control/QPState.cpp)
target_include_directories(qp_renderio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qp_renderio PUBLIC PkgConfig::SNDFILE)
target_include_directories(qp_renderio PRIVATE ${CMAKE_SOURCE_DIR}/engine/control ${CMAKE_SOURCE_DIR}/engine/tables)
qp_target_defaults(qp_renderio)
add_executable(lv2render ${CMAKE_CURRENT_LIST_DIR}/lv2render.cpp)
target_link_libraries(lv2render PRIVATE qp_lv2host qp_renderio PkgConfig::SNDFILE)
qp_target_defaults(lv2render)
