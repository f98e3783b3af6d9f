# The engine library reads the embedded ambience presets (tools/presets.cmake).
target_link_libraries(qp_engine PUBLIC qp_res_presets)
