#!/usr/bin/env bash
# Runs CI the way its budget is measured: `bash .ci/run` in a fresh clone of
# this checkout's HEAD, as root, pinned to a few cores, with a private empty
# /tmp and /dev/shm and one CPU-bound process on each core it was not given.
#
#   sudo bash tools/pinned-ci.sh [--cold] [--cores 0,1] [--busy 2-7] [--keep] NAME
#
# NAME is the clone's folder, made beside this checkout (so that ../shared
# is beside it too) and removed at the end unless --keep. --cold builds
# without the compiler cache (QP_CCACHE=0). --busy names the cores that get
# a busy process (default: every core not in --cores; "none" for none: when
# several runs share the machine, each keeps the others' cores busy). The
# run's output goes to NAME.log beside the clone, its last lines and wall
# time to standard output. Exit status: the run's.
set -euo pipefail

cold=0
cores=0,1
busy=
keep=0
while [ $# -gt 1 ]; do
  case "$1" in
    --cold) cold=1 ;;
    --cores) cores=$2; shift ;;
    --busy) busy=$2; shift ;;
    --keep) keep=1 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] && [[ "$1" =~ ^[A-Za-z0-9._-]+$ ]] || {
  echo "usage: $0 [--cold] [--cores LIST] [--busy LIST|none] [--keep] NAME" >&2
  exit 2
}
[ "$(id -u)" = 0 ] || {
  echo "pinned-ci: needs root (private mounts; CI runs as root)" >&2
  exit 2
}

src=$(cd "$(dirname "$0")/.." && pwd)
parent=$(dirname "$src")
clone=$parent/$1
log=$parent/$1.log
[ ! -e "$clone" ] || {
  echo "pinned-ci: $clone exists" >&2
  exit 2
}

# The cores as a list of numbers, from taskset's list syntax.
expand() {
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then
      out+=($(seq "${part%-*}" "${part#*-}"))
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}
if [ -z "$busy" ]; then
  mine=" $(expand "$cores") "
  busy_list=()
  for c in $(seq 0 $(($(nproc --all) - 1))); do
    [[ "$mine" == *" $c "* ]] || busy_list+=("$c")
  done
elif [ "$busy" = none ]; then
  busy_list=()
else
  busy_list=($(expand "$busy"))
fi

pids=()
cleanup() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "$keep" = 1 ] || rm -rf "$clone"
}
trap cleanup EXIT
# At the lowest priority: they load the machine (caches, memory, the
# cores' siblings) without holding back other work on those cores.
for c in "${busy_list[@]}"; do
  taskset -c "$c" nice -n 19 bash -c 'while :; do :; done' &
  pids+=($!)
done

git clone -q "$src" "$clone"
env_cold=()
[ "$cold" = 0 ] || env_cold=(QP_CCACHE=0)
echo "pinned-ci: $clone on cores $cores, busy ${busy_list[*]:-none}, $([ "$cold" = 1 ] && echo cold || echo with the cache), log $log"
t0=$(date +%s)
status=0
# A mount namespace of its own: /tmp and /dev/shm are empty tmpfs mounts
# that vanish with it.
unshare --mount --propagation private bash -c '
  mount -t tmpfs -o mode=1777 pinned-tmp /tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev pinned-shm /dev/shm
  cd "$1"
  cores=$2
  shift 2
  exec env "$@" taskset -c "$cores" bash .ci/run </dev/null
' pinned "$clone" "$cores" CI=true "${env_cold[@]}" >"$log" 2>&1 || status=$?
t1=$(date +%s)
sed -n '/^=== stages ===/,$p' "$log"
echo "pinned-ci: exit $status after $(((t1 - t0) / 60)) min $(((t1 - t0) % 60)) s"
exit "$status"
