#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and returns only once that
# display's server has exited, so nothing of it (its socket
# /tmp/.X11-unix/X<n>, a lock file /tmp/.X<n>-lock) outlives the command.
# xvfb-run kills its Xvfb without waiting for it, which left the lock to a
# leftovers check that ran a moment too early.
#
#   tools/with-xvfb.sh COMMAND [ARGS...]
#
# Displays are tried from a number well above 0 (JUCE connects to :0 when
# DISPLAY is unset, so the headless tests running beside this one must never
# find a server there); one in use makes the server exit at once, and the
# next is tried. The server writes the number on -displayfd once it accepts
# connections, so any number of runs may start together. Local connections
# need no cookie: no authority file is written.
# Exit status: the command's; 2 when the server did not start.
set -uo pipefail

[ $# -gt 0 ] || {
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
}

fifo=$(mktemp -u "${TMPDIR:-/tmp}/qp-xvfb-display.XXXXXX")
mkfifo -m 600 "$fifo" || exit 2
xvfb=
stop() {
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    xvfb=
  fi
  rm -f "$fifo"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

display=
first=$((100 + $$ % 400))
for n in $(seq "$first" $((first + 63))); do
  Xvfb ":$n" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
  xvfb=$!
  # The read ends with the number, or at end of file when the server ended
  # without one (the display is taken); bounded in case it neither writes
  # nor exits.
  read -r -t 120 display <"$fifo"
  [[ "$display" =~ ^[0-9]+$ ]] && break
  display=
  kill -TERM "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  xvfb=
done
rm -f "$fifo"
if [ -z "$display" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  exit 2
fi

DISPLAY=":$display" "$@"
status=$?
stop
exit "$status"
