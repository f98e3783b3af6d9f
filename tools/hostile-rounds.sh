#!/usr/bin/env bash
# Long random-write rounds against a real Q3DHost: the host tests' rounds
# (a streaming pair, lipc_hostile writing 0, -1, integer extremes, NaN, far
# offsets and unterminated strings into one region of the session at a
# time), with many more writes than CI makes. Run it on the asan tree, where
# the host halts at the first AddressSanitizer or UBSan report.
#
#   bash tools/hostile-rounds.sh [tree]        default tree: build/asan
#   QP_HOSTILE_WRITES=N                        writes per region (default 100000, ~30 s each)
#   QP_HOSTILE_SEED=S                          first seed of the writes (default 1)
#
# Prints one figures line per region (writes, time, the host's ERRO lines,
# stop time) and gtest's verdict; exits with the tests' status.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=${1:-build/asan}
export QP_HOSTILE_WRITES=${QP_HOSTILE_WRITES:-100000}
export QP_HOSTILE_SEED=${QP_HOSTILE_SEED:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

if [[ ! -x "$tree/host/host_hostile_tests" ]]; then
  echo "no $tree/host/host_hostile_tests: build the tree's host_hostile_tests first" >&2
  exit 2
fi
echo "$QP_HOSTILE_WRITES writes per region, seed $QP_HOSTILE_SEED, tree $tree"
start=$(date +%s)
set +e
"$tree/host/host_hostile_tests" --gtest_filter='Regions/HostileRounds.*' 2>&1 \
  | grep -E '^\[ figures \]|^\[  FAILED  \]|^\[  PASSED  \]|^\[       OK \]|Failure|Sanitizer|runtime error'
status=${PIPESTATUS[0]}
set -e
echo "all regions: $(( $(date +%s) - start )) s, status $status"
exit "$status"
