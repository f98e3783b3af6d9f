#!/usr/bin/env bash
# Loads the LV2 bundle in jalv on a private jackd with the dummy driver and
# checks that the plug-in's ports appear, it keeps running for a while and
# jalv ends in order when its input closes, before the server goes.
# Usage: jalv_smoke.sh BUNDLE_DIR PLUGIN_URI
set -euo pipefail
bundle=$1 uri=$2

. "$(dirname "$0")/smoke_common.sh"
server="qpsmoke$$"
work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  stop_in_order "${jalv_pid:-}" "${jackd_pid:-}"
  rm -rf "$work"
}
trap cleanup EXIT
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=$server
# The plug-in joins a session of this run's own, never the machine's.
# (The pid from the 9th character on: a semaphore's platform name keeps only
# a sum of its name's first 8, see lipc/tests/test_names.h.)
export LIPC_ROOT="$work/lipc" LIPC_SESSION_PREFIX="QPS-----$$" QP_LIBRARY_ROOT="$work/library"
mkdir -p "$work/lv2" "$LIPC_ROOT"
cp -r "$bundle" "$work/lv2/"

start_jackd "$server" "$work/jackd.log" -d dummy -r 48000 -p 512 || { cat "$work"/jackd.log*; echo "jackd did not start"; exit 1; }

# jalv quits at the end of its input: it reads a pipe we hold open.
mkfifo "$work/jalv.in"
LV2_PATH="$work/lv2" jalv -n qpsmoke "$uri" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3>"$work/jalv.in"
ports=""
# Up to 60 s for the plug-in's ports: its first load reads its rooms, slow on
# a loaded machine.
end=$((SECONDS + 60))
while :; do
  ports=$(timeout 20 jack_lsp 2>/dev/null | grep -c '^qpsmoke:' || true)
  [ "$ports" -lt 16 ] && [ "$SECONDS" -lt "$end" ] || break
  sleep 0.1
done
sleep 2
if ! kill -0 "$jalv_pid" 2>/dev/null; then
  echo "jalv exited early:"; cat "$work/jalv.log"; exit 1
fi
echo "jalv runs the plug-in with $ports ports"
[ "$ports" -ge 16 ] || { cat "$work/jalv.log"; exit 1; }

# A host closing the plug-in: jalv deactivates and frees it; every thread it
# started must end, or jalv never returns.
exec 3>&-
end=$((SECONDS + 30))
while kill -0 "$jalv_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
if kill -0 "$jalv_pid" 2>/dev/null; then
  echo "jalv did not end within 30 s of its input closing; its threads:"
  for t in /proc/"$jalv_pid"/task/*; do echo "  $(cat "$t/comm") $(cat "$t/wchan")"; done
  exit 1
fi
wait "$jalv_pid" || true
jalv_pid=""
echo "jalv ended in order"
