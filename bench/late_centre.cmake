# Per-block cost of the late reverberation and the advanced centre at 48 kHz,
# each beside a peer measured in the same run.
if(TARGET qp_units)
  add_executable(late_centre_bench late_centre_bench.cpp)
  target_link_libraries(late_centre_bench PRIVATE qp_units)
  qp_target_defaults(late_centre_bench)
endif()
