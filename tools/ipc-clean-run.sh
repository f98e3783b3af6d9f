#!/usr/bin/env bash
# Runs a test command and fails when it leaves an IPC object behind: a POSIX
# shared-memory object or semaphore (/dev/shm) or a System V segment,
# semaphore set or message queue.
#
#   tools/ipc-clean-run.sh COMMAND [ARGS...]
#
# Where the kernel lets us (root, or a machine that allows user namespaces
# the same way), the command runs in an IPC namespace of its own with a
# private /dev/shm: every object it can make is then its own, whatever other
# programs on the machine do, and none of them outlives the namespace.
# Elsewhere (QP_IPC_ISOLATE=0, or unshare refused) the machine's lists are
# compared before and after the command: exact on a machine that runs
# nothing else (CI), on a shared one an object another program made
# meanwhile is blamed on the run too. The lists are compared by name
# (/dev/shm) and by key and id (System V). QP_IPC_CHECK=0 skips the check.
#
# glibc's sem_open makes a semaphore under a temporary name (sem. and six
# random characters) and links it to its own name: a client the tests
# SIGKILL inside sem_open, as they mean to, leaves the temporary. Our own
# objects' names are all longer.
#
# JACK's registry (/dev/shm/jack-shm-registry and the System V semaphore set
# of key 0x282929 that guards it) and its metadata database of each user
# (/dev/shm/jack_db-<uid>, which a client of the Standalone's makes) outlive
# every jackd by design, shared by
# all the servers of the machine: the tests' private servers make them
# and they are not counted.
#
# The temporary folder is checked too: an entry of $TMPDIR (or /tmp) and of
# /tmp that the command made and left is listed as "tmp <folder>/<name>".
# Compared by name before and after (exact where nothing else runs); the
# compiler's temporaries (cc and six characters) of a build running beside
# the command are not counted, nor ThreadSanitizer's own tsan.rodata.<pid>,
# which its runtime makes and unlinks at once when a process starts: a test
# that SIGKILLs an instrumented child in its first instants leaves it.
#
# An X server's sockets are in /tmp/.X11-unix, a folder that every server of
# the machine shares and none removes: the folder is not counted, a socket in
# it is (tools/with-xvfb.sh waits for its server to exit). A failed host
# test's kept log folder (q3dhost-log-*) is listed apart and not counted when
# the command failed.
#
# Processes are checked too: every process the command started carries a
# mark of this run in its environment, and one still running once the
# command has ended (a Q3DHost or client whose test died) is listed as
# "process <pid> <command line>", and killed.
#
# Exit status: the command's when it failed; 3 when it passed but left
# objects or processes, which are listed on standard error; 0 otherwise.
set -uo pipefail

objects() {
  find /dev/shm -mindepth 1 -maxdepth 1 -printf 'dev/shm/%f\n' 2>/dev/null
  # key id ... creator pid (shm) from the kernel's own tables, which follow
  # the IPC namespace of the reader.
  awk 'NR > 1 { printf "sysv segment key=%s id=%s creator=%s\n", $1, $2, $5 }' /proc/sysvipc/shm
  awk 'NR > 1 { printf "sysv semaphore set key=%s id=%s\n", $1, $2 }' /proc/sysvipc/sem
  awk 'NR > 1 { printf "sysv message queue key=%s id=%s\n", $1, $2 }' /proc/sysvipc/msg
  printf '%s\n' "${TMPDIR:-/tmp}" /tmp | sort -u | while IFS= read -r dir; do
    find "$dir" -mindepth 1 -maxdepth 1 -printf "tmp $dir/%f\n" 2>/dev/null
  done
  # The X servers' sockets: their folder is shared by every server of the
  # machine and outlives them by design (not counted), a socket is one
  # server's.
  find /tmp/.X11-unix -mindepth 1 -maxdepth 1 -printf 'tmp /tmp/.X11-unix/%f\n' 2>/dev/null
}

if [ "${QP_IPC_CHECK:-1}" = 0 ]; then
  exec "$@"
fi

if [ "${QP_IPC_ISOLATE:-1}" = 1 ] && [ -z "${QP_IPC_ISOLATED:-}" ]; then
  # Probe once: a refused unshare falls back to the machine's namespace.
  if unshare --ipc --mount --propagation private true 2>/dev/null; then
    exec env QP_IPC_ISOLATED=1 unshare --ipc --mount --propagation private bash "$0" "$@"
  fi
  echo "ipc-clean-run: no private IPC namespace here; comparing the machine's objects before and after" >&2
fi
if [ -n "${QP_IPC_ISOLATED:-}" ]; then
  mount -t tmpfs -o mode=1777,nosuid,nodev qp-shm /dev/shm || {
    echo "ipc-clean-run: cannot mount a private /dev/shm" >&2
    exit 2
  }
fi

# The processes of this run still running, by the mark in their environment.
run_mark="QP_IPC_CLEAN_RUN=$$-$RANDOM$RANDOM"
processes_of_run() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] || continue
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "$run_mark"; then
      printf 'process %s %s\n' "$pid" "$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    fi
  done
}

before=$(objects | sort)
env "$run_mark" "$@"
status=$?
stragglers=$(processes_of_run)
if [ -n "$stragglers" ]; then
  # Ended first, so that what they hold is gone before the lists are compared.
  printf '%s\n' "$stragglers" | awk '{ print $2 }' | xargs -r kill -KILL 2>/dev/null
  sleep 1
fi
after=$(objects | sort)
not_ours='^(dev/shm/sem\.[A-Za-z0-9]{6}|dev/shm/jack-shm-registry|dev/shm/jack_db-[0-9]+|sysv semaphore set key=2631977 id=[0-9]+|tmp .*/cc[A-Za-z0-9]{6}\.[a-z]+|tmp .*/tsan\.rodata\.[0-9]+|tmp /tmp/\.X11-unix)$'
left=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed '/^$/d' | { grep -Ev "$not_ours" || true; })
[ -z "$stragglers" ] || left=$(printf '%s\n%s\n' "$stragglers" "$left" | sed '/^$/d')
# A failed host test keeps its processes' logs (q3dhost-log-*) and names the
# folder in its failure: kept on purpose, listed here but not a second fault.
# A passing run that leaves one is still blamed.
if [ "$status" -ne 0 ] && [ -n "$left" ]; then
  kept=$(printf '%s\n' "$left" | { grep -E '^tmp .*/q3dhost-log-[A-Za-z0-9]{6}$' || true; })
  if [ -n "$kept" ]; then
    echo >&2
    echo "=== logs kept by the failed tests of: $* ===" >&2
    printf '%s\n' "$kept" | sed 's/^tmp //' >&2
    left=$(printf '%s\n' "$left" | { grep -Ev '^tmp .*/q3dhost-log-[A-Za-z0-9]{6}$' || true; })
  fi
fi
if [ -n "$left" ]; then
  echo >&2
  echo "=== IPC objects left by: $* ===" >&2
  printf '%s\n' "$left" >&2
  [ "$status" -ne 0 ] || status=3
fi
exit "$status"
