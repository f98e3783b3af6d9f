# The whole processor under an announced block against the blocks sent.
if(TARGET qp_processor)
  add_executable(block_grid_bench block_grid_bench.cpp)
  target_link_libraries(block_grid_bench PRIVATE qp_processor)
  qp_target_defaults(block_grid_bench)
endif()
