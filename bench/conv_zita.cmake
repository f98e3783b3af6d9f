# Benchmark of the multichannel convolution engine against zita-convolver
# (GPL, used only in this unshipped benchmark).
find_library(CONV_ZITA_LIB zita-convolver)
find_path(CONV_ZITA_INCLUDE zita-convolver.h)
if(CONV_ZITA_LIB AND CONV_ZITA_INCLUDE)
  add_executable(conv_zita_bench conv_zita_bench.cpp)
  target_include_directories(conv_zita_bench PRIVATE ${CONV_ZITA_INCLUDE})
  target_link_libraries(conv_zita_bench PRIVATE convolution ${CONV_ZITA_LIB} Threads::Threads)
  qp_target_defaults(conv_zita_bench)
endif()
