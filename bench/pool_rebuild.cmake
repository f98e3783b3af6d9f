# Cost of rebuilding the connection pool with a long session list: the pool
# built unnamed and put in place at once, against its peer in the same run,
# a fresh pool filled one audited append at a time.
add_executable(pool_rebuild_bench pool_rebuild_bench.cpp)
target_link_libraries(pool_rebuild_bench PRIVATE lipc)
qp_target_defaults(pool_rebuild_bench)
