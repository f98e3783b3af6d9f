# Per-block cost of the tap-delay unit for a two-input group on both of its
# paths, each block size beside the other path measured in the same run.
if(TARGET qp_units)
  add_executable(tapdelay_bench tapdelay_bench.cpp)
  target_link_libraries(tapdelay_bench PRIVATE qp_units)
  qp_target_defaults(tapdelay_bench)
endif()
