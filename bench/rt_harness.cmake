# The processor run as a DAW runs it, counting what its audio thread must
# never do (rt_harness_bench.cpp). The binary stands in front of the C
# library's allocation and lock calls (rt_harness_hooks.cpp), so it is not
# built under the sanitizers, which have their own.
if(TARGET qp_processor AND NOT QP_SANITIZE)
  add_executable(rt_harness_bench rt_harness_bench.cpp rt_harness_calls.cpp rt_harness_hooks.cpp)
  target_include_directories(rt_harness_bench PRIVATE ${CMAKE_SOURCE_DIR}/engine/processor/tests)
  target_link_libraries(rt_harness_bench PRIVATE qp_processor ${CMAKE_DL_LIBS} Threads::Threads)
  qp_target_defaults(rt_harness_bench)

  # The short form: 10 s of each moving case; fails on a silent block, an
  # allocation or a lock call that may wait on the audio thread, never on
  # times (`audio-waits`: how long a call held the message thread is a
  # time). The processor's own try-lock (which never waits) is the one lock
  # call left; `--fail-on silent,locks,allocs` would count it too. Off with
  # -DQP_RT_HARNESS_CI=OFF (a machine that cannot give a thread real-time
  # priority still runs it, paced at normal priority).
  option(QP_RT_HARNESS_CI "Run the real-time harness's short form with the tests" ON)
  # None of those depends on the machine's load, so it runs beside the other
  # tests (its blocks come in real time: 52 s, mostly asleep), started first.
  add_test(NAME rt_harness_short
           COMMAND rt_harness_bench --seconds 10 --warmup 2 --cases ci --fail-on silent,audio-waits,allocs)
  set_tests_properties(rt_harness_short PROPERTIES LABELS realtime TIMEOUT 240 COST 3000)
  # What its discontinuity measure counts and what it lets pass, on made-up blocks.
  add_test(NAME rt_harness_detector COMMAND rt_harness_bench --check-detector)
  # What the calls goal counts as a wait: a call asleep on a lock or a
  # condition, not one the scheduler preempted (rt_harness_calls.h).
  add_test(NAME rt_harness_calls COMMAND rt_harness_bench --check-calls)
  set_target_properties(rt_harness_bench PROPERTIES QP_BENCH_TESTED TRUE)
  if(NOT QP_RT_HARNESS_CI)
    set_tests_properties(rt_harness_short PROPERTIES DISABLED TRUE)
  endif()
endif()
