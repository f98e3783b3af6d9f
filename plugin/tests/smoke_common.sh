# Shared by the jalv smoke scripts; sourced, not run.

# JACK keeps a machine-wide server registry in /dev/shm; a server that dies
# uncleanly leaves its entry, and after a few of those no server starts at
# all. Where we may, run in a private mount namespace with a /dev/shm of our
# own, so runs neither see nor leave such entries (the session's semaphores
# and pool stay in it too).
if [ -z "${QP_SMOKE_NS:-}" ] && command -v unshare >/dev/null 2>&1 &&
   unshare --mount --propagation private true 2>/dev/null; then
  exec env QP_SMOKE_NS=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$0" "$@"
fi

# Ends each process in the order given, waiting at most ten seconds for each
# before killing it: a hung process must fail the run, not hold it until the
# test's time-out. Callers name jackd last: libjack can deadlock in
# jack_client_close when its server quits during the close.
stop_in_order() { # pid...
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# Starts a private JACK server (the arguments after the log are jackd's, after
# its name) and waits up to 60 s until a client can join it; sets
# jackd_pid, returns 1 when none answered. jackd gives each of its threads a
# second to start running and exits when one takes longer ("cannot start
# thread"), which a loaded machine sees: a server that ended is started again
# while the wait lasts (what it said before is kept in <log>.ended).
start_jackd() { # server log jackd-options...
  local server=$1 log=$2 end=$((SECONDS + 60))
  shift 2
  jackd_pid=
  while [ "$SECONDS" -lt "$end" ]; do
    if [ -z "$jackd_pid" ] || ! kill -0 "$jackd_pid" 2>/dev/null; then
      if [ -n "$jackd_pid" ]; then
        wait "$jackd_pid" 2>/dev/null || true
        cat "$log" >>"$log.ended"
      fi
      jackd -n "$server" "$@" >"$log" 2>&1 &
      jackd_pid=$!
    elif JACK_DEFAULT_SERVER=$server timeout 60 jack_lsp >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
