# What an instance costs before it plays: the LV2 binary through lilv, 1 and 8
# instances in one process, beside zita-convolver made ready with the Large
# room (GPL, used only in this unshipped benchmark).
find_library(INSTANCE_ZITA_LIB zita-convolver)
find_path(INSTANCE_ZITA_INCLUDE zita-convolver.h)
if(TARGET QuintaraPro_LV2 AND TARGET qp_res_rooms AND INSTANCE_ZITA_LIB AND INSTANCE_ZITA_INCLUDE)
  add_executable(instance_bench instance_bench.cpp)
  add_dependencies(instance_bench QuintaraPro_LV2)
  target_include_directories(instance_bench PRIVATE ${INSTANCE_ZITA_INCLUDE})
  target_link_libraries(instance_bench PRIVATE convolution qp_res_rooms qp_lv2host ${INSTANCE_ZITA_LIB}
                                               Threads::Threads)
  target_compile_definitions(instance_bench PRIVATE QP_BENCH_LV2_BUNDLE="$<TARGET_FILE_DIR:QuintaraPro_LV2>")
  qp_target_defaults(instance_bench)
endif()
