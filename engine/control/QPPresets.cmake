# The control model reads the embedded ambience presets (tools/presets.cmake).
target_link_libraries(qp_control PUBLIC qp_res_presets)
