#!/bin/bash
# The Standalone on a private JACK server (dummy driver, <playback> playback
# and 2 capture ports): it offers JACK beside ALSA, opens it when its
# settings name it, and offers every output of its layout (14) as a port
# whatever the card has: the outputs are named after the channels of the
# default output mode (Kivo 11.1: L R C LFE Ls Rs HL HR HLs HRs T HC, and
# whatever further labels the routing keeps), the stereo inputs in_L and
# in_R, and outputs without a label keep JUCE's out_<n>. Each output is held
# live by the Standalone's "outputs" client; the first ones play through the
# card's ports, and on a card with fewer ports than outputs the further ones
# still carry the upmix (a click fed to the inputs reaches C). Run under
# tools/with-xvfb.sh; HOME, the session and the JACK server are its own.
# Each step waits for what it expects up to a bound that holds on a loaded
# machine, and says when it is done (seconds since the start): a run the
# test's time-out ends shows the step it was in. Every JACK tool runs under
# a time-out of its own, as a client of a stuck server would wait forever.
# usage: standalone_jack.sh <Standalone binary> [<playback ports>, 14]
set -u
BIN="$1"
PLAYBACK="${2:-14}"
. "$(dirname "$0")/../../plugin/tests/smoke_common.sh"
T=$(mktemp -d /tmp/qp_standalone_jack.XXXXXX)
PID= METRO_PID=
cleanup() {
    local standalone=$PID
    stop_in_order "$METRO_PID" "$PID" "${jackd_pid:-}"
    # A killed Standalone leaves the System V segments of its X images
    # (MIT-SHM), which it removes itself when it ends in order.
    [ -z "$standalone" ] || awk -v p="$standalone" 'NR > 1 && $5 == p {print $2}' /proc/sysvipc/shm |
        xargs -r -n1 ipcrm -m 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
say() { echo "[$SECONDS s] $*"; }
fail() {
    say "FAIL: $*"
    echo "--- ports:"; jack_lsp_ 2>&1 | head -40
    echo "--- the Standalone's output:"; tail -20 "$T/out.log"
    echo "--- jackd's output:"; tail -20 "$T/jackd.log"
    exit 1
}
jack_lsp_() { timeout 60 jack_lsp "$@"; }
# Runs "$@" (a test) every tenth of a second until it holds or $1 seconds
# have passed.
within() { # seconds command...
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

mkdir -p "$T/home/.config" "$T/lipc" "$T/library"
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" LIPC_ROOT="$T/lipc" QP_TMP_ROOT="$T"
# (The pid from the 9th character on: a semaphore's platform name keeps only
# a sum of its name's first 8, see lipc/tests/test_names.h.)
export LIPC_SESSION_PREFIX="QPSJ----$$" QP_LIBRARY_ROOT="$T/library"
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="qpsa$$"

# Without real-time threads: the tests running beside this one on a loaded
# machine (and this one's own tools) must not wait behind the server's and
# the Standalone's audio threads; what is checked here is names, links and
# audio reaching an output, not timing.
start_jackd "$JACK_DEFAULT_SERVER" "$T/jackd.log" --no-realtime -d dummy -r 48000 -p 512 -P "$PLAYBACK" -C 2 ||
    { cat "$T/jackd.log.ended" 2>/dev/null; fail "jackd did not start within 60 s"; }
say "jackd is up"

# The audio device as the Standalone keeps it: JACK, the server's system
# ports; the inputs not muted, so that what is fed to them is heard.
cat > "$HOME/.config/Quin-Tara Pro 3D.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="shouldMuteInput" val="0"/>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>
  </VALUE>
</PROPERTIES>
XML

"$BIN" > "$T/out.log" 2>&1 &
PID=$!
CLIENT="Quin-Tara Pro 3D"
want_out="L R C LFE Ls Rs HL HR HLs HRs T HC"
outputs= inputs=
# Waits for the ports as they come: JUCE registers in_1.. and out_1.., then
# they are renamed.
ports_named() {
    kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended"; }
    local all
    all=$(jack_lsp_ -p 2>/dev/null)
    outputs=$(echo "$all" | awk -v c="$CLIENT:" 'index($0, c) == 1 { name = substr($0, length(c) + 1); getline; if ($0 ~ /output/) print name }' | tr '\n' ' ')
    inputs=$(echo "$all" | awk -v c="$CLIENT:" 'index($0, c) == 1 { name = substr($0, length(c) + 1); getline; if ($0 ~ /input/) print name }' | tr '\n' ' ')
    for l in $want_out; do case " $outputs " in *" $l "*) ;; *) return 1 ;; esac; done
    # The inputs are renamed in the same pass as the outputs, but not at once.
    [ "$inputs" = "in_L in_R " ]
}
within 60 ports_named || say "not every port is there and named within 60 s"
echo "outputs: $outputs"
echo "inputs: $inputs"
[ -n "$outputs" ] || fail "no JACK output port of \"$CLIENT\""
for l in $want_out; do
    case " $outputs " in *" $l "*) ;; *) fail "no output port $l" ;; esac
done
[ "$(echo $outputs | wc -w)" -eq 14 ] || fail "$(echo $outputs | wc -w) output ports, not the layout's 14 ($PLAYBACK playback ports)"
[ "$(echo $outputs | tr ' ' '\n' | sort | uniq -d)" = "" ] || fail "output names repeat"
# Beyond the layout: further labels the routing keeps (LF2 in the default
# state) or JUCE's name of that very output.
i=0
for n in $outputs; do
    i=$(( i + 1 ))
    case "$n" in
        out_*) [ "$n" = "out_$i" ] || fail "output $i is named $n" ;;
        in_*) fail "output $i is named $n" ;;
    esac
done
[ "$inputs" = "in_L in_R " ] || fail "inputs are \"$inputs\", not in_L in_R"
# Every output is held live by the Standalone's own client, and the first
# ones play through the card's ports in order (as many as it has).
HOLDER="$CLIENT outputs"
links() { jack_lsp_ -c "$CLIENT:$1" 2>/dev/null | sed -n 's/^ *//p' | sed 1d; }
linked() { links "$1" | grep -qx "$2"; }
within 30 linked L system:playback_1
say "L plays through system:playback_1"
i=0
for n in $outputs; do
    i=$(( i + 1 ))
    l=$(links "$n")
    echo "$l" | grep -qx "$HOLDER:in_$i" || fail "output $i ($n) is not held by $HOLDER:in_$i: $l"
    if [ "$i" -le "$PLAYBACK" ]; then
        echo "$l" | grep -qx "system:playback_$i" || fail "output $i ($n) is not connected to system:playback_$i: $l"
    else
        echo "$l" | grep -q "^system:" && fail "output $i ($n) is connected to the card: $l"
    fi
done

# A link to the holder that someone removes comes back within a poll.
timeout 60 jack_disconnect "$CLIENT:C" "$HOLDER:in_3" || fail "cannot disconnect C"
within 30 linked C "$HOLDER:in_3" || fail "C was not held again within 30 s"
say "C is held again"

# Audio reaches a further output: clicks into both inputs, C recorded.
jack_metro -n qpmetro -b 240 -f 440 -A 0.5 -D 100 > "$T/metro.log" 2>&1 &
METRO_PID=$!
metro=
metro_up() { metro=$(jack_lsp_ 2>/dev/null | grep '^qpmetro:' | head -1); [ -n "$metro" ]; }
within 30 metro_up || fail "jack_metro did not start within 30 s"
timeout 60 jack_connect "$metro" "$CLIENT:in_L" && timeout 60 jack_connect "$metro" "$CLIENT:in_R" ||
    fail "cannot feed the inputs"
# Two seconds of the server's time: longer on a loaded machine, never
# without end.
timeout 60 jack_rec -f "$T/c.wav" -d 2 "$CLIENT:C" > "$T/rec.log" 2>&1 || { cat "$T/rec.log"; fail "jack_rec failed"; }
say "C recorded"
peak=$(python3 - "$T/c.wav" <<'PY'
import array, sys, wave
w = wave.open(sys.argv[1])
frames = w.readframes(w.getnframes())
samples = array.array({1: "b", 2: "h", 4: "i"}[w.getsampwidth()], frames)
print(max((abs(s) for s in samples), default=0) / float(1 << (8 * w.getsampwidth() - 1)))
PY
)
echo "C peak: $peak"
python3 -c "import sys; sys.exit(0 if float('$peak') > 0.001 else 1)" || fail "C is silent (peak $peak)"
echo "ok"
