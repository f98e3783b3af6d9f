# Per-block cost of the convolution units of one instance (Large room, output
# mode 4) beside zita-convolver on the same responses and routing (GPL, used
# only in this unshipped benchmark).
find_library(CONVUNIT_ZITA_LIB zita-convolver)
find_path(CONVUNIT_ZITA_INCLUDE zita-convolver.h)
if(TARGET qp_units AND CONVUNIT_ZITA_LIB AND CONVUNIT_ZITA_INCLUDE)
  add_executable(convunit_bench convunit_bench.cpp)
  target_include_directories(convunit_bench PRIVATE ${CONVUNIT_ZITA_INCLUDE})
  target_link_libraries(convunit_bench PRIVATE qp_units ${CONVUNIT_ZITA_LIB})
  qp_target_defaults(convunit_bench)
endif()
