# libFuzzer target for the IR container reader (QP_FUZZ builds, clang). CTest
# runs it for QP_FUZZ_SECONDS on its corpus folder, which a small program
# seeds with valid containers after every build. By hand, for a minute:
#   build/fuzz/convolution/zir_fuzz -max_total_time=60 build/fuzz/convolution/zir_fuzz_corpus
if(QP_FUZZ)
  qp_fuzzer(zir_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/zir_fuzz.cpp DEPS convolution)
  add_executable(zir_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz/zir_fuzz_seeds.cpp)
  target_link_libraries(zir_fuzz_seeds PRIVATE convolution)
  qp_target_defaults(zir_fuzz_seeds)
  add_custom_command(TARGET zir_fuzz POST_BUILD
    COMMAND zir_fuzz_seeds ${CMAKE_CURRENT_BINARY_DIR}/zir_fuzz_corpus
    COMMENT "Seeding the zir_fuzz corpus"
    VERBATIM)
  add_dependencies(zir_fuzz zir_fuzz_seeds)
endif()
