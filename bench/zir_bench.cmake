# Loading the Large room from memory with its decipherment, and our Triple DES
# beside OpenSSL's on the same bytes (when OpenSSL is found).
if(TARGET qp_res_rooms)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  add_executable(zir_load_bench zir_load_bench.cpp)
  target_link_libraries(zir_load_bench PRIVATE convolution qp_res_rooms)
  if(OpenSSL_FOUND)
    target_link_libraries(zir_load_bench PRIVATE OpenSSL::Crypto)
    target_compile_definitions(zir_load_bench PRIVATE QP_BENCH_OPENSSL=1)
  else()
    target_compile_definitions(zir_load_bench PRIVATE QP_BENCH_OPENSSL=0)
  endif()
  qp_target_defaults(zir_load_bench)
endif()
