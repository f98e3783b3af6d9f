# A host frame (assembly, offline update, processing) over N real clients
# beside one jackd cycle over N libjack clients, in one run; not a test.
pkg_check_modules(QP_JACK IMPORTED_TARGET jack)
if(TARGET qhost AND QP_JACK_FOUND)
  add_executable(host_frame_bench host_frame_bench.cpp)
  target_link_libraries(host_frame_bench PRIVATE qhost PkgConfig::QP_JACK)
  qp_target_defaults(host_frame_bench)
endif()
