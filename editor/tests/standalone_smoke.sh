#!/bin/bash
# The Standalone on a virtual display: alive after 5 s with a "Quin-Tara Pro 3D"
# window of at least 650 x 445, and SIGTERM ends it cleanly (status 0) with
# every shared-memory object it had mapped removed. Run under xvfb-run -a;
# HOME, XDG_CONFIG_HOME and the session's names are its own.
# usage: standalone_smoke.sh <Standalone binary>
set -u
BIN="$1"
T=$(mktemp -d /tmp/qp_standalone.XXXXXX)
PID=
cleanup() {
    [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$T/out.log" ] && tail -20 "$T/out.log"; exit 1; }

mkdir -p "$T/home" "$T/config" "$T/lipc"
export HOME="$T/home" XDG_CONFIG_HOME="$T/config" LIPC_ROOT="$T/lipc" QP_TMP_ROOT="$T"
export LIPC_SESSION_PREFIX="QPSA$$"

"$BIN" > "$T/out.log" 2>&1 &
PID=$!
sleep 5
kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended within 5 s"; }

line=$(xwininfo -root -tree | grep '"Quin-Tara Pro 3D":' | head -1)
[ -n "$line" ] || fail "no \"Quin-Tara Pro 3D\" window"
size=$(echo "$line" | grep -oE '[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+' | head -1)
w=${size%%x*}; rest=${size#*x}; h=${rest%%[+-]*}
echo "window: $w x $h"
[ "$w" -ge 650 ] && [ "$h" -ge 445 ] || fail "window $w x $h is smaller than 650 x 445"

# The shared-memory objects it holds now, by inode.
names=()
for inode in $(awk '$6 ~ /^\/dev\/shm\// {print $5}' "/proc/$PID/maps" | sort -u); do
    while read -r f; do [ -n "$f" ] && names+=("$f"); done < <(find /dev/shm -maxdepth 1 -inum "$inode")
done
echo "mapped: ${names[*]:-none}"

t0=$(date +%s%N)
kill -TERM "$PID"
for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "$PID"; status=$?
PID=
echo "exit status: $status, $(( ($(date +%s%N) - t0) / 1000000 )) ms after SIGTERM"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
for f in "${names[@]}"; do
    [ -e "$f" ] && { rm -f "$f"; fail "left behind: $f"; }
done
echo "ok"
