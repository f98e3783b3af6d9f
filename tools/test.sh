#!/usr/bin/env bash
# Runs every test on a fresh machine: installs the packages, checks the
# format of the lines the change touches (tools/check-format.sh), builds the
# release tree (plug-in formats included), the sanitizer trees and the
# fuzzers, then runs the tests: AddressSanitizer + UndefinedBehaviorSanitizer
# over every library's tests, with each fuzzer beside them for a bounded
# time, ThreadSanitizer over lipc/ and the host with its real processes, the
# release tree's own (the plug-in's formats and programs, allocation and lock
# counts, the host's timing) and Steinberg's VST3 validator. Build trees land
# in build/. Each stage ends with a line giving its
# wall and CPU (user + system of its processes) seconds, and the run ends
# with the table of them all. A failing test stage does not stop the later
# ones, so one run shows every failure; the run then exits 1. Every test
# stage runs through tools/ipc-clean-run.sh, which fails it when it leaves a
# shared-memory object, semaphore or message queue behind.
#
#   bash tools/test.sh               # the whole run (what CI runs)
#   bash tools/test.sh --stress N    # only the stress stage, N rounds
#
# The stress stage builds what it needs in the release and the address
# sanitizer trees (QP_STRESS_TREES, default "release asan"; "tsan" may be
# added) and runs the host, lipc and engine session tests N times in each,
# two programs per core as in the run, beside one CPU-bound process per core.
# Each round's failed tests go to build/stress.log and the end of the output.
set -euo pipefail
cd "$(dirname "$0")/.."

stress_rounds=0
case "${1:-}" in
  --stress)
    stress_rounds=${2:-}
    if ! [[ "$stress_rounds" =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: $0 [--stress N]" >&2
      exit 2
    fi
    ;;
  "") ;;
  *)
    echo "usage: $0 [--stress N]" >&2
    exit 2
    ;;
esac

stages=()
stage=""
# The user + system time of this shell's finished children (and theirs), in
# clock ticks, into $cpu: fields cutime and cstime of /proc/$$/stat, read here,
# not in a subshell, which would see only its own children.
ticks=$(getconf CLK_TCK)
cpu_seconds() {
  local st
  read -r -a st </proc/$$/stat
  cpu=$((st[15] + st[16]))
}
stage_end() {
  [ -n "$stage" ] || return 0
  local line
  cpu_seconds
  line=$(awk -v n="$stage" -v t0="$stage_t0" -v t1="$(date +%s.%N)" -v c0="$stage_cpu0" -v c1="$cpu" -v hz="$ticks" \
    'BEGIN { printf "%6.0f s wall %7.0f s cpu  %s", t1 - t0, (c1 - c0) / hz, n }')
  echo "--- $line"
  stages+=("$line")
  stage=""
}
step() {
  stage_end
  echo
  echo "=== $* ==="
  stage="$*"
  stage_t0=$(date +%s.%N)
  cpu_seconds
  stage_cpu0=$cpu
}
failed=()
busy=()
stop_busy() {
  [ ${#busy[@]} -gt 0 ] || return 0
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}
summary() {
  stop_busy
  if [ -n "${tsan_pid:-}" ] && kill -0 "$tsan_pid" 2>/dev/null; then
    kill -- "-$tsan_pid" 2>/dev/null || true
    wait "$tsan_pid" 2>/dev/null || true
  fi
  if [ -n "${validator_pid:-}" ] && kill -0 "$validator_pid" 2>/dev/null; then
    kill -- "-$validator_pid" 2>/dev/null || true
    wait "$validator_pid" 2>/dev/null || true
  fi
  stage_end
  echo
  echo "=== stages ==="
  printf '%s\n' "${stages[@]}"
  if [ ${#failed[@]} -gt 0 ]; then
    echo
    echo "=== failed ==="
    printf '%s\n' "${failed[@]}"
  fi
}
trap summary EXIT

step "install"
bash tools/install-deps.sh

jobs=$(nproc)
# ccache (one of the packages) serves what another checkout or an earlier run
# of this machine compiled: paths are taken relative to the checkout, and the
# build folder is left out of the hash, so a fresh clone elsewhere finds
# them. A machine without a cache builds cold. QP_CCACHE=0 turns it off.
if [ "${QP_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
# The fuzzers run beside the address sanitizer tests (see there), all at
# once, with the CPU those leave, for 240 s each: they end before the tests do.
fuzz_seconds=${QP_FUZZ_SECONDS:-240}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The sanitizer trees carry line tables only: every report still names
# function, file and line (inlined frames too), and the compiler writes a
# fraction of the debug information.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# The address sanitizer tree is optimised a little (-O1, as AddressSanitizer
# advises): its tests then take about half the CPU time of -O0 for about a
# quarter more to compile. Its test programs' own sources compile at -O0,
# as the release tree's do, except those that compute (COMPUTES, see
# QP_WAITING_TEST_OPT in cmake/QPCommon.cmake).
asan_flags=(-DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DQP_WAITING_TEST_OPT=-O0)

ipc_clean=(bash tools/ipc-clean-run.sh)

# The release tree builds only the benchmarks a test runs (QP_BENCH_ALL=OFF):
# the others are not run here. In the whole run it leaves the test programs
# that the address sanitizer tree runs with more checks to that tree
# (QP_RELEASE_UNIT_TESTS=OFF, see cmake/QPCommon.cmake) and runs what needs an
# optimised build: the plug-in's formats and programs, the allocation and
# lock counts, the host's process and timing rows, the real-time harness.
# The stress stage runs the host's and lipc's programs here too.
release_unit_tests=OFF
[ "$stress_rounds" -eq 0 ] || release_unit_tests=ON
configure_release() {
  cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQP_BENCH_ALL=OFF \
    -DQP_RELEASE_UNIT_TESTS="$release_unit_tests" -DQP_WAITING_TEST_OPT=-O0 >/dev/null
}
# The address sanitizer tree links the release tree's JUCE (qp_juce) when
# that has been built, rather than compiling JUCE again with instrumentation
# (cmake/QPJucePrebuilt.cmake): JUCE is not our code, and its objects were
# most of that tree's build and of its editor and widget tests' time.
configure_asan() {
  local juce=$PWD/build/release/plugin/libqp_juce.a
  [ -f "$juce" ] || juce=
  CC=clang CXX=clang++ cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug "${asan_flags[@]}" \
    -DQP_SANITIZE=address,undefined -DQP_BENCH=OFF -DQP_JUCE_LIBRARY="$juce" >/dev/null
}
configure_tsan() {
  cmake -G Ninja -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug "${line_tables[@]}" -DQP_SANITIZE=thread -DQP_PLUGIN=OFF \
    -DQP_BENCH=OFF >/dev/null
}

if [ "$stress_rounds" -gt 0 ]; then
  stress_trees=(${QP_STRESS_TREES:-release asan})
  stress_targets=(host_tests host_hostile_tests lipc_tests lipc_alloc_tests engine_session_tests)
  stress_tests='^(host_|lipc_|engine_session_tests$)'
  for tree in "${stress_trees[@]}"; do
    step "$tree build (stress targets)"
    "configure_$tree"
    # The thread sanitizer tree builds no engine.
    targets=("${stress_targets[@]}")
    [ "$tree" != tsan ] || targets=("${stress_targets[@]:0:4}")
    cmake --build "build/$tree" -j "$jobs" --target "${targets[@]}"
  done
  log=build/stress.log
  echo "stress run $(date -u +%FT%TZ): $stress_rounds rounds of ${stress_trees[*]} on $jobs cores, load before $(cut -d' ' -f1-3 /proc/loadavg)" >>"$log"
  results=()
  for round in $(seq "$stress_rounds"); do
    for tree in "${stress_trees[@]}"; do
      step "stress round $round of $stress_rounds: $tree host, lipc and engine session tests beside $jobs busy processes"
      for _ in $(seq "$jobs"); do
        (while :; do :; done) &
        busy+=($!)
      done
      rm -f "build/$tree/Testing/Temporary/LastTestsFailed.log"
      # As in the run: two programs per core.
      if "${ipc_clean[@]}" ctest --test-dir "build/$tree" --output-on-failure -j "$((jobs * 2))" -R "$stress_tests"; then
        result="round $round $tree: passed"
      else
        failed+=("$stage")
        # No failed test: the run left IPC objects (listed above).
        names=$(sed 's/^[0-9]*://' "build/$tree/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ' || true)
        result="round $round $tree: FAILED ${names:-(IPC objects left)}"
      fi
      stop_busy
      result="$result (load $(cut -d' ' -f1 /proc/loadavg))"
      results+=("$result")
      echo "$result" >>"$log"
    done
  done
  stage_end
  echo
  echo "=== stress rounds ==="
  printf '%s\n' "${results[@]}"
  [ ${#failed[@]} -eq 0 ]
  exit
fi

step "format of the touched lines, test files' unity batches (tools/check-format.sh, tools/check-unity.py)"
bash tools/check-format.sh
python3 tools/check-unity.py

step "release build"
configure_release
cmake --build build/release -j "$jobs"

# The sanitizer trees build with clang: at -O0 it compiles our files about
# twice as fast as GCC, and the release tree keeps GCC's view of the code.
step "address + undefined sanitizer build (clang)"
configure_asan
cmake --build build/asan -j "$jobs" --target qp_all_tests

# At -O1 with line tables (as libFuzzer's documentation builds its examples)
# rather than RelWithDebInfo's -O2 -g: reports still name file and line.
step "fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -G Ninja -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_FUZZ=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DQP_PLUGIN=OFF -DQP_BENCH=OFF -DQP_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build/fuzz -j "$jobs" --target qp_all_fuzzers

# Most test programs spend their time waiting on real processes, semaphores
# and timers, so twice as many run as there are cores. A test that measures
# the host's own timing runs alone (RUN_SERIAL).
tests() {
  "${ipc_clean[@]}" ctest --test-dir "$1" --output-on-failure -j "$((jobs * 2))" "${@:2}" || failed+=("$stage")
}

# Steinberg's VST3 validator (see the release tests) is built from the
# shared tools beside the checkout, in the background at the scheduler's idle
# priority from here on: it takes the CPU the test stages leave (about a
# tenth of 2 cores while they wait on processes and timers) instead of a
# minute and a half of its own.
idle=(chrt --idle 0)
chrt --idle 0 true 2>/dev/null || idle=(nice -n 19)
validator_src=../shared/tools/vst3-validator
validator_pid=
if [ -d "$validator_src" ]; then
  rm -f build/vst3-validator.path
  # A process group of its own (job control), which a run that stops early
  # ends (summary). Not a session of its own: with the scheduler's
  # autogroups, a new session would share the cores with the tests as an
  # equal, whatever its priority says.
  set -m
  JOBS=$jobs "${idle[@]}" bash "$validator_src/build.sh" "$PWD/build/vst3-validator" \
    >build/vst3-validator.path 2>build/vst3-validator.err </dev/null &
  validator_pid=$!
  set +m
fi
wait_validator_build() {
  [ -n "$validator_pid" ] && wait "$validator_pid" || { cat build/vst3-validator.err >&2; return 1; }
  validator=$(cat build/vst3-validator.path)
  [ -x "$validator" ]
}

# The thread sanitizer tree (lipc and the host) builds beside the address
# sanitizer tests too, at nice 19: ahead of the fuzzers and the validator's
# SDK where the tests leave a core, far behind the tests where they want it.
# Its stage after them finishes what is left and prints the build's output.
configure_tsan
tsan_targets=(lipc_tests lipc_alloc_tests host_tests host_hostile_tests)
set -m
nice -n 19 cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}" >build/tsan-build.log 2>&1 </dev/null &
tsan_pid=$!
set +m

# The fuzzers use a whole core each for a fixed time, so they run beside
# the address sanitizer tests, the longest test stage, all four at once, at
# the scheduler's idle priority (SCHED_IDLE, which their children inherit;
# nice 19 where chrt cannot set it): a test thread that wakes takes its core
# from a fuzzer at once, and the fuzzers get what the tests leave (they wait
# on processes and timers about a tenth of the time) instead of a stage of
# their own. One leftovers check covers both (two would each blame the
# other's entries in /tmp). The fuzzers' output goes to build/fuzz.log and is
# printed once both end.
step "address + undefined sanitizer tests, the fuzzers beside them at idle priority (${fuzz_seconds}s each)"
rm -f build/fuzz.log build/fuzz.status
status=0
"${ipc_clean[@]}" bash -c '
  "${@:3}" ctest --test-dir build/fuzz --output-on-failure -j "$2" -L fuzz >build/fuzz.log 2>&1 &
  fuzz=$!
  status=0
  ctest --test-dir build/asan --output-on-failure -j "$2" -LE "plugin|fuzz" || status=$?
  fuzz_status=0
  wait "$fuzz" || fuzz_status=$?
  echo "$fuzz_status" >build/fuzz.status
  exit "$status"' asan-and-fuzzers "$jobs" "$((jobs * 2))" "${idle[@]}" || status=$?
echo
echo "=== the fuzzers' output (build/fuzz.log) ==="
cat build/fuzz.log 2>/dev/null || true
[ "$status" -eq 0 ] || failed+=("$stage: address sanitizer tests (or what the run left)")
[ "$(cat build/fuzz.status 2>/dev/null)" = 0 ] || failed+=("$stage: fuzzers")

step "thread sanitizer build (lipc, host; begun beside the address sanitizer tests)"
tsan_status=0
wait "$tsan_pid" || tsan_status=$?
tsan_pid=
tail -n 3 build/tsan-build.log
if [ "$tsan_status" -ne 0 ]; then
  cat build/tsan-build.log
  echo "thread sanitizer build: exit status $tsan_status" >&2
  exit "$tsan_status"
fi

step "thread sanitizer tests"
# The pool race rows flip links for 5 s here rather than 20: the address
# sanitizer tree runs them in full, and this tree looks for data races on the
# same paths.
QP_POOL_RACE_SECONDS=${QP_POOL_RACE_SECONDS:-5} tests build/tsan -L 'lipc|host'

# The release tests: the plug-in's formats and programs, the allocation and
# lock counts, the host's process and timing rows, the real-time harness.
# Steinberg's VST3 validator runs beside them on the release tree's VST3, at
# the scheduler's idle priority: its extensive run (every speaker arrangement
# and parameter-change pattern, and every test of its normal run) is one
# thread busy for a minute and a half, which takes what the tests leave. Its
# SDK comes with the shared tools beside the checkout and was built in the
# background since the test stages began. It loads the plug-in in a session,
# library root and settings folder of its own (in build/, so that nothing of
# it meets the tests' /tmp); its whole output goes to
# build/vst3-validator.log. One leftovers check covers both.
step "release tests, the VST3 validator's extensive run beside them at idle priority"
validator=
vst3="build/release/plugin/QuintaraPro_artefacts/Release/VST3/Quin-Tara Pro 3D.vst3"
if [ ! -d "$validator_src" ]; then
  echo "VST3 validator: skipped, $validator_src is absent"
elif ! wait_validator_build; then
  validator=
  failed+=("$stage: the validator did not build (build/vst3-validator/build.log)")
fi
rm -f build/vst3-validator.log build/vst3-validator.status
status=0
"${ipc_clean[@]}" bash -c '
  validator=$1 vst3=$2
  if [ -n "$validator" ]; then
    (
      work=$(mktemp -d -p build vst3-validator-run.XXXXXX)
      mkdir -p "$work/lipc" "$work/config"
      run_status=0
      env LIPC_ROOT="$PWD/$work/lipc" LIPC_SESSION_PREFIX="QPV-----$$" QP_LIBRARY_ROOT="$PWD/$work" \
        XDG_CONFIG_HOME="$PWD/$work/config" "${@:4}" "$validator" -e "$vst3" >build/vst3-validator.log 2>&1 ||
        run_status=$?
      rm -rf "$work"
      echo "$run_status" >build/vst3-validator.status
    ) &
  fi
  status=0
  ctest --test-dir build/release --output-on-failure -j "$3" -LE fuzz || status=$?
  wait
  exit "$status"' release-and-validator "$validator" "$vst3" "$((jobs * 2))" "${idle[@]}" || status=$?
[ "$status" -eq 0 ] || failed+=("$stage: release tests (or what the run left)")
if [ -n "$validator" ]; then
  echo
  echo "=== the VST3 validator's extensive run (build/vst3-validator.log) ==="
  # Each failed test with its errors, and the summary (a crash leaves no
  # summary: the log ends at the crashing test).
  log=build/vst3-validator.log
  awk '/^\[/ && !/^\[(Succeeded|XXXXXXX Failed)\]/ { test = $0 } /^ERROR: / { print test, $0 }
       /^\[XXXXXXX Failed\]/ { print "failed:", test } /^Result: / { print }' "$log"
  run_status=$(cat build/vst3-validator.status 2>/dev/null || echo 1)
  if [ "$run_status" -ne 0 ]; then
    echo "VST3 validator: exit status $run_status, last test: $(grep -E '^\[' "$log" | tail -1)"
    failed+=("$stage: VST3 validator")
  fi
fi

stage_end
[ ${#failed[@]} -eq 0 ]
