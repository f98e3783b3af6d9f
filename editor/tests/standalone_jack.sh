#!/bin/bash
# The Standalone on a private JACK server (dummy driver, 14 playback and 2
# capture ports): it offers JACK beside ALSA, opens it when its settings
# name it, and its ports carry the layout's labels: the outputs are named
# after the channels of the default output mode (Kivo 11.1: L R C LFE Ls Rs
# HL HR HLs HRs T HC, and whatever further labels the routing keeps), the
# stereo inputs in_L and in_R, and outputs without a label keep JUCE's
# out_<n>. Run under xvfb-run -a; HOME, the session and
# the JACK server are its own.
# usage: standalone_jack.sh <Standalone binary>
set -u
BIN="$1"
. "$(dirname "$0")/../../plugin/tests/smoke_common.sh"
T=$(mktemp -d /tmp/qp_standalone_jack.XXXXXX)
PID= JACK_PID=
cleanup() {
    stop_in_order "$PID" "$JACK_PID"
    rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- ports:"; jack_lsp 2>&1 | head -40; tail -20 "$T/out.log"; exit 1; }

mkdir -p "$T/home/.config" "$T/lipc" "$T/library"
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" LIPC_ROOT="$T/lipc" QP_TMP_ROOT="$T"
# (The pid from the 9th character on: a semaphore's platform name keeps only
# a sum of its name's first 8, see lipc/tests/test_names.h.)
export LIPC_SESSION_PREFIX="QPSJ----$$" QP_LIBRARY_ROOT="$T/library"
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER="qpsa$$"

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 -P 14 -C 2 > "$T/jackd.log" 2>&1 &
JACK_PID=$!
for _ in $(seq 100); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
jack_lsp > /dev/null 2>&1 || { cat "$T/jackd.log"; fail "jackd did not start"; }

# The audio device as the Standalone keeps it: JACK, the server's system ports.
cat > "$HOME/.config/Quin-Tara Pro 3D.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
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
# Waits for the ports as they come: JUCE registers out_1.., then they are renamed.
for _ in $(seq 200); do
    kill -0 "$PID" 2>/dev/null || { PID=; fail "the Standalone ended"; }
    outputs=$(jack_lsp -p 2>/dev/null | awk -v c="$CLIENT:" 'index($0, c) == 1 { name = substr($0, length(c) + 1); getline; if ($0 ~ /output/) print name }' | tr '\n' ' ')
    inputs=$(jack_lsp -p 2>/dev/null | awk -v c="$CLIENT:" 'index($0, c) == 1 { name = substr($0, length(c) + 1); getline; if ($0 ~ /input/) print name }' | tr '\n' ' ')
    missing=0
    for l in $want_out; do case " $outputs " in *" $l "*) ;; *) missing=1 ;; esac; done
    [ $missing -eq 0 ] && break
    sleep 0.1
done
echo "outputs: $outputs"
echo "inputs: $inputs"
[ -n "$outputs" ] || fail "no JACK output port of \"$CLIENT\""
for l in $want_out; do
    case " $outputs " in *" $l "*) ;; *) fail "no output port $l" ;; esac
done
[ "$(echo $outputs | wc -w)" -eq 14 ] || fail "$(echo $outputs | wc -w) output ports, not the server's 14"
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
# The ports play: JUCE's client is active and connected to the server's.
jack_lsp -c "$CLIENT:L" 2>/dev/null | grep -q "system:playback_1" || fail "L is not connected to system:playback_1"
echo "ok"
