#!/bin/bash
# The Standalone on a virtual display: alive after 5 s with a "Quin-Tara Pro 3D"
# window of at least 650 x 445, and SIGTERM (a service manager) and SIGINT
# (Ctrl-C in its terminal) each end it cleanly (status 0) with every
# shared-memory object it had mapped removed, after saving the plug-in state
# as closing the window does: a page the user chose (a click on the Settings
# or the Controls tab, as xdotool gives it) is the page the next start
# shows. Run under xvfb-run -a; HOME, XDG_CONFIG_HOME and the session's
# names are its own.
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

WID= W= H= OX= OY=
# Starts the Standalone and finds its window; the editor lies at its bottom,
# below JUCE's title bar and notice, inside a border of OX pixels.
start() {
    "$BIN" >> "$T/out.log" 2>&1 &
    PID=$!
    sleep 5
    kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended within 5 s"; }
    local line size rest
    line=$(xwininfo -root -tree | grep '"Quin-Tara Pro 3D":' | head -1)
    [ -n "$line" ] || fail "no \"Quin-Tara Pro 3D\" window"
    WID=$(echo "$line" | awk '{print $1}')
    size=$(echo "$line" | grep -oE '[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+' | head -1)
    W=${size%%x*}; rest=${size#*x}; H=${rest%%[+-]*}
    echo "window $WID: $W x $H"
    [ "$W" -ge 650 ] && [ "$H" -ge 445 ] || fail "window $W x $H is smaller than 650 x 445"
    OX=$(( (W - 650) / 2 )); OY=$(( H - 445 - OX ))
}

# The pixels of the editor's top 60 rows (page title and tab strip), as a
# checksum: the end of an xwd dump is the window's pixels, row by row.
top_of_editor() {
    xwd -id "$WID" -silent > "$T/shot.xwd" || fail "xwd"
    local bpl=$(( W * 4 )) # 32 bits a pixel on Xvfb's 24-bit screen
    tail -c $(( H * bpl )) "$T/shot.xwd" | tail -c +$(( OY * bpl + 1 )) | head -c $(( 60 * bpl )) | md5sum | cut -d' ' -f1
}

# The signal given (TERM or INT): status 0 within 10 s, and no shared-memory
# object left behind.
terminate() {
    local sig=$1 names=() inode f t0 status
    for inode in $(awk '$6 ~ /^\/dev\/shm\// {print $5}' "/proc/$PID/maps" | sort -u); do
        while read -r f; do [ -n "$f" ] && names+=("$f"); done < <(find /dev/shm -maxdepth 1 -inum "$inode")
    done
    echo "mapped: ${names[*]:-none}"
    t0=$(date +%s%N)
    kill -"$sig" "$PID"
    for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$PID" 2>/dev/null && fail "still running 10 s after SIG$sig"
    wait "$PID"; status=$?
    PID=
    echo "exit status: $status, $(( ($(date +%s%N) - t0) / 1000000 )) ms after SIG$sig"
    [ "$status" -eq 0 ] || fail "exit status $status after SIG$sig"
    for f in "${names[@]}"; do
        [ -e "$f" ] && { rm -f "$f"; fail "left behind: $f"; }
    done
}

start
controls=$(top_of_editor)
# The user opens the Settings page (its tab at 600, 20 of the editor).
xdotool mousemove --window "$WID" $(( OX + 600 )) $(( OY + 20 )) click 1 || fail "xdotool"
sleep 1
settings=$(top_of_editor)
[ "$settings" != "$controls" ] || fail "the click on the Settings tab changed nothing"
terminate TERM
ls "$HOME/.config/"*.settings > /dev/null 2>&1 || fail "no settings file after SIGTERM"

# Started again, it shows the page the state kept; the user goes back to the
# Controls page (its tab at 520, 20 of the Settings page) and presses Ctrl-C.
start
[ "$(top_of_editor)" = "$settings" ] || fail "the second start does not show the Settings page"
xdotool mousemove --window "$WID" $(( OX + 520 )) $(( OY + 20 )) click 1 || fail "xdotool"
sleep 1
[ "$(top_of_editor)" = "$controls" ] || fail "the click on the Controls tab did not show the Controls page"
terminate INT

# SIGINT saved it as well.
start
[ "$(top_of_editor)" = "$controls" ] || fail "the third start does not show the Controls page: SIGINT did not save"
terminate TERM
echo "ok"
