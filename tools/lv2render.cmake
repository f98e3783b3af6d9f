# The offline LV2 host used by the plug-in's black-box tests and the README.
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET GLOBAL lilv-0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
add_executable(lv2render ${CMAKE_CURRENT_LIST_DIR}/lv2render.cpp)
target_link_libraries(lv2render PRIVATE PkgConfig::LILV PkgConfig::SNDFILE)
qp_target_defaults(lv2render)
