# Cost of the audio thread's shared-memory steps (slice semaphore try-take and
# post, one 16-channel slice copy) against process-local peers, in one run.
add_executable(lipc_bench lipc_bench.cpp)
target_link_libraries(lipc_bench PRIVATE lipc)
qp_target_defaults(lipc_bench)
