#!/usr/bin/env bash
# The real plug-in in jalv (on a private jackd with the dummy driver) joins a
# running Q3DHost and leaves it again when jalv ends: the host logs its
# registration, the session shows an entry of type 'QPRO' named "Q-T Pro" to
# another client, and after jalv's orderly end the host logs the
# unregistration and none of the plug-in's segments is left.
# Usage: jalv_session_smoke.sh BUNDLE_DIR PLUGIN_URI Q3DHOST LIPC_CLIENTD
set -euo pipefail
bundle=$1 uri=$2 q3dhost=$3 clientd=$4

. "$(dirname "$0")/smoke_common.sh"
server="qpsession$$"
work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  stop_in_order "${clientd_pid:-}" "${jalv_pid:-}" "${host_pid:-}" "${jackd_pid:-}"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
wait_for() { # file text tenths
  for _ in $(seq "$3"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# A session of our own, and no host program where the plug-in looks for one.
# (The pid from the 9th character on: a semaphore's platform name keeps only
# a sum of its name's first 8, see lipc/tests/test_names.h.)
export LIPC_ROOT="$work/lipc" LIPC_SESSION_PREFIX="QPJ-----$$" QP_LIBRARY_ROOT="$work/library"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$LIPC_ROOT" "$work/lv2" "$XDG_CONFIG_HOME"
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=$server
cp -r "$bundle" "$work/lv2/"

"$q3dhost" >"$work/host.log" 2>&1 &
host_pid=$!
wait_for "$work/host.log" "start Audio process start requested" 100 || fail "the host did not start"

start_jackd "$server" "$work/jackd.log" -d dummy -r 48000 -p 512 || fail "jackd did not start"

# jalv quits at the end of its input: it reads a pipe we hold open.
mkfifo "$work/jalv.in"
LV2_PATH="$work/lv2" jalv -n qpsession "$uri" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3>"$work/jalv.in"

wait_for "$work/host.log" "CLIENT REGISTRATION (" 150 || fail "the plug-in did not register"
id=$(sed -n 's/.*CLIENT REGISTRATION (\(.*\))$/\1/p' "$work/host.log" | head -n 1)
[ -n "$id" ] || fail "no client id in the registration line"
echo "the plug-in registered as $id"

# Another client of the session sees the entry.
: >"$work/commands"
"$clientd" --id "peer-$$" --type TST1 --commands "$work/commands" >"$work/clientd.log" 2>&1 3>&- &
clientd_pid=$!
wait_for "$work/clientd.log" "established" 100 || fail "the peer client did not register"
echo "entries QPRO" >>"$work/commands"
wait_for "$work/clientd.log" "entries " 50 || fail "no answer to the entries query"
grep -qx "entries 1 Q-T Pro" "$work/clientd.log" || fail "no single 'QPRO' entry named \"Q-T Pro\""
echo "the session shows one 'QPRO' entry named \"Q-T Pro\""

# jalv ends in order: the plug-in leaves.
exec 3>&-
for _ in $(seq 100); do kill -0 "$jalv_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$jalv_pid" 2>/dev/null; then fail "jalv did not end"; fi
wait "$jalv_pid" || true
wait_for "$work/host.log" "CLIENT UNREGISTRATION ($id)" 50 || fail "the plug-in did not leave"
left=$(awk -v pid="$jalv_pid" 'NR > 1 && $5 == pid' /proc/sysvipc/shm | wc -l)
[ "$left" -eq 0 ] || fail "$left segments of the plug-in are left"
echo "the plug-in left the session and removed its segments"

echo stop >>"$work/commands"
wait "$clientd_pid" || fail "the peer client did not stop in order"
kill -TERM "$host_pid"
wait "$host_pid" || fail "the host did not stop in order"
host_pid=""
