# The processor run as a DAW runs it, counting what its audio thread must
# never do (rt_harness_bench.cpp). The binary stands in front of the C
# library's allocation and lock calls (rt_harness_hooks.cpp), so it is not
# built under the sanitizers, which have their own.
if(TARGET qp_processor AND NOT QP_SANITIZE)
  add_executable(rt_harness_bench rt_harness_bench.cpp rt_harness_hooks.cpp)
  target_include_directories(rt_harness_bench PRIVATE ${CMAKE_SOURCE_DIR}/engine/processor/tests)
  target_link_libraries(rt_harness_bench PRIVATE qp_processor ${CMAKE_DL_LIBS} Threads::Threads)
  qp_target_defaults(rt_harness_bench)

  # The short form: 10 s of each moving case; fails on a silent block or a
  # lock call on the audio thread, never on times. It stays disabled until
  # the audio path passes it: configure with -DQP_RT_HARNESS_CI=ON (or turn
  # the option's default on) to run it with the release tests. `--fail-on
  # silent,waits` would let the units' trylocks pass and fail only on calls
  # that may wait.
  option(QP_RT_HARNESS_CI "Run the real-time harness's short form with the tests" OFF)
  add_test(NAME rt_harness_short
           COMMAND rt_harness_bench --seconds 10 --warmup 2 --cases ci --fail-on silent,locks)
  set_tests_properties(rt_harness_short PROPERTIES LABELS realtime TIMEOUT 240 RUN_SERIAL TRUE)
  if(NOT QP_RT_HARNESS_CI)
    set_tests_properties(rt_harness_short PROPERTIES DISABLED TRUE)
  endif()
endif()
