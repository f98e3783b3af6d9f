# Per-block cost of the engine's filter and delay units against plain
# reference loops doing the same work, measured in one run.
if(TARGET qp_units)
  add_executable(eff_units_bench eff_units_bench.cpp)
  target_link_libraries(eff_units_bench PRIVATE qp_units)
  qp_target_defaults(eff_units_bench)
endif()
