#!/usr/bin/env bash
# Loads the LV2 bundle in jalv on a private jackd with the dummy driver and
# checks that the plug-in's ports appear and it keeps running for a while.
# Usage: jalv_smoke.sh BUNDLE_DIR PLUGIN_URI
set -euo pipefail
bundle=$1 uri=$2

# JACK keeps a machine-wide server registry in /dev/shm; a server that dies
# uncleanly leaves its entry, and after a few of those no server starts at
# all. Where we may, run in a private mount namespace with a /dev/shm of our
# own, so runs neither see nor leave such entries.
if [ -z "${QP_SMOKE_NS:-}" ] && command -v unshare >/dev/null 2>&1 &&
   unshare --mount --propagation private true 2>/dev/null; then
  exec env QP_SMOKE_NS=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$0" "$@"
fi
server="qpsmoke$$"
work=$(mktemp -d)
cleanup() {
  [ -n "${jalv_pid:-}" ] && kill "$jalv_pid" 2>/dev/null || true
  [ -n "${jack_pid:-}" ] && kill "$jack_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=$server
# The plug-in joins a session of this run's own, never the machine's.
export LIPC_ROOT="$work/lipc" LIPC_SESSION_PREFIX="QPS$$" QP_LIBRARY_ROOT="$work/library"
mkdir -p "$work/lv2" "$LIPC_ROOT"
cp -r "$bundle" "$work/lv2/"

jackd -n "$server" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done

# jalv quits at end of input: keep its stdin open for the run.
(sleep 6) | LV2_PATH="$work/lv2" jalv -n qpsmoke "$uri" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
ports=""
for _ in $(seq 50); do
  ports=$(jack_lsp 2>/dev/null | grep -c '^qpsmoke:' || true)
  [ "$ports" -ge 16 ] && break
  sleep 0.1
done
sleep 2
if ! kill -0 "$jalv_pid" 2>/dev/null; then
  echo "jalv exited early:"; cat "$work/jalv.log"; exit 1
fi
echo "jalv runs the plug-in with $ports ports"
[ "$ports" -ge 16 ] || { cat "$work/jalv.log"; exit 1; }
