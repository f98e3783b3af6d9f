#!/usr/bin/env bash
# Runs every test on a fresh machine: installs the packages, checks the
# format of the lines the change touches (tools/check-format.sh), builds the
# release tree (plug-in formats included) and runs its tests, then the
# sanitizer trees (AddressSanitizer + UndefinedBehaviorSanitizer over every
# library's tests, ThreadSanitizer over lipc/ and the host with its real
# processes), then each fuzzer for a bounded
# time. Build trees land in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${QP_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { echo; echo "=== $* ==="; }

step "format of the touched lines (tools/check-format.sh)"
bash tools/check-format.sh

step "release build"
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"

step "address + undefined sanitizer build"
cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQP_SANITIZE=address,undefined -DQP_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs" --target qp_all_tests

step "thread sanitizer build (lipc, host)"
cmake -G Ninja -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQP_SANITIZE=thread -DQP_PLUGIN=OFF -DQP_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target lipc_tests lipc_alloc_tests host_tests host_hostile_tests

step "fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -G Ninja -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_FUZZ=ON \
  -DQP_PLUGIN=OFF -DQP_BENCH=OFF -DQP_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build/fuzz -j "$jobs" --target qp_all_fuzzers

step "sanitizer tests"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'plugin|fuzz'
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L 'lipc|host'

step "fuzzers (${fuzz_seconds}s each)"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz

step "release tests"
ctest --test-dir build/release --output-on-failure -j "$jobs" -LE fuzz
