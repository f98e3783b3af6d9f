#!/bin/bash
# The Standalone on a virtual display: alive with a painted "Quin-Tara Pro 3D"
# window of at least 650 x 445, and SIGTERM (a service manager), SIGINT
# (Ctrl-C in its terminal) and SIGHUP (its terminal closed) each end it
# cleanly (status 0) with every shared-memory object it had mapped removed,
# after saving the plug-in state as closing the window does: a page the user chose (a click on the Settings
# or the Controls tab, as xdotool gives it) is the page the next start
# shows. Run under tools/with-xvfb.sh; HOME, XDG_CONFIG_HOME and the session's
# names are its own. Every step waits for what it expects (the window, its
# paint, the page a click shows) up to a bound that holds on a loaded machine,
# never for a guessed time.
# usage: standalone_smoke.sh <Standalone binary>
set -u
BIN="$1"
T=$(mktemp -d /tmp/qp_standalone.XXXXXX)
PID=
cleanup() {
    if [ -n "$PID" ]; then
        kill -KILL "$PID" 2>/dev/null
        wait "$PID" 2>/dev/null
        # A killed Standalone leaves the System V segments of its X images
        # (MIT-SHM), which it removes itself when it ends in order.
        awk -v p="$PID" 'NR > 1 && $5 == p {print $2}' /proc/sysvipc/shm | xargs -r -n1 ipcrm -m 2>/dev/null
    fi
    rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$T/out.log" ] && tail -20 "$T/out.log"; exit 1; }

mkdir -p "$T/home" "$T/config" "$T/lipc"
export HOME="$T/home" XDG_CONFIG_HOME="$T/config" LIPC_ROOT="$T/lipc" QP_TMP_ROOT="$T"
# (The pid from the 9th character on: a semaphore's platform name keeps only
# a sum of its name's first 8, see lipc/tests/test_names.h.)
export LIPC_SESSION_PREFIX="QPSA----$$"

WID= W= H= OX= OY=
# Starts the Standalone and finds its window; the editor lies at its bottom,
# below JUCE's title bar and notice, inside a border of OX pixels.
start() {
    "$BIN" >> "$T/out.log" 2>&1 &
    PID=$!
    local line= size rest
    # The window is mapped first at a default size, then takes the editor's.
    for _ in $(seq 1 300); do
        kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended before its window showed"; }
        line=$(xwininfo -root -tree | grep '"Quin-Tara Pro 3D":' | head -1)
        if [ -n "$line" ]; then
            WID=$(echo "$line" | awk '{print $1}')
            size=$(echo "$line" | grep -oE '[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+' | head -1)
            W=${size%%x*}; rest=${size#*x}; H=${rest%%[+-]*}
            [ "$W" -ge 650 ] && [ "$H" -ge 445 ] && break
        fi
        sleep 0.1
    done
    [ -n "$line" ] || fail "no \"Quin-Tara Pro 3D\" window within 30 s"
    echo "window $WID: $W x $H"
    [ "$W" -ge 650 ] && [ "$H" -ge 445 ] || fail "window $W x $H is smaller than 650 x 445"
    OX=$(( (W - 650) / 2 )); OY=$(( H - 445 - OX ))
    painted
    kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended after showing its window"; }
}

# The pixels of the editor's top 60 rows (page title and tab strip), as a
# checksum (the rows themselves stay in top.raw): the end of an xwd dump is
# the window's pixels, row by row.
top_of_editor() {
    xwd -id "$WID" -silent > "$T/shot.xwd" || fail "xwd"
    local bpl=$(( W * 4 )) # 32 bits a pixel on Xvfb's 24-bit screen
    tail -c $(( H * bpl )) "$T/shot.xwd" | tail -c +$(( OY * bpl + 1 )) | head -c $(( 60 * bpl )) > "$T/top.raw"
    md5sum < "$T/top.raw" | cut -d' ' -f1
}

# Waits until the top of the editor holds pixels other than its first colour
# and reads the same twice 300 ms apart: the window is painted.
painted() {
    local a b
    for _ in $(seq 1 100); do
        a=$(top_of_editor)
        if [ "$(od -An -tx4 -v "$T/top.raw" | tr -s ' ' '\n' | sed '/^$/d' | sort -u | wc -l)" -gt 1 ]; then
            sleep 0.3
            b=$(top_of_editor)
            [ "$a" = "$b" ] && return 0
        else
            sleep 0.3
        fi
    done
    fail "the editor was not painted within 30 s"
}

# Clicks at (x, y) of the editor until the top of the editor reads `want`
# (or, with `want` prefixed by !, anything else): a click the window takes
# before it accepts input is lost, and another is harmless, as a tab that
# is already chosen stays chosen. Up to 30 s.
click_until() {
    local x=$1 y=$2 want=$3 now
    for _ in $(seq 1 10); do
        xdotool mousemove --window "$WID" $(( OX + x )) $(( OY + y )) click 1 || fail "xdotool"
        for _ in $(seq 1 10); do
            sleep 0.3
            now=$(top_of_editor)
            if [ "${want#!}" != "$want" ]; then
                [ "$now" != "${want#!}" ] && { painted; return 0; }
            else
                [ "$now" = "$want" ] && return 0
            fi
        done
    done
    return 1
}

# Whether the top of the editor comes to read `want` within 10 s: a page the
# state restores may show after the first paint.
shows() {
    for _ in $(seq 1 50); do
        [ "$(top_of_editor)" = "$1" ] && return 0
        sleep 0.2
    done
    return 1
}

# The signal given (TERM, INT or HUP): status 0 within 10 s, and no shared-memory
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
click_until 600 20 "!$controls" || fail "the click on the Settings tab changed nothing"
settings=$(top_of_editor)
terminate TERM
ls "$HOME/.config/"*.settings > /dev/null 2>&1 || fail "no settings file after SIGTERM"

# Started again, it shows the page the state kept; the user goes back to the
# Controls page (its tab at 520, 20 of the Settings page) and presses Ctrl-C.
start
shows "$settings" || fail "the second start does not show the Settings page"
click_until 520 20 "$controls" || fail "the click on the Controls tab did not show the Controls page"
terminate INT

# SIGINT saved it as well. The user opens the Settings page again and closes
# the terminal it was started from (SIGHUP).
start
shows "$controls" || fail "the third start does not show the Controls page: SIGINT did not save"
click_until 600 20 "$settings" || fail "the click on the Settings tab did not show the Settings page"
terminate HUP

# SIGHUP saved it too.
start
shows "$settings" || fail "the fourth start does not show the Settings page: SIGHUP did not save"
terminate TERM
echo "ok"
