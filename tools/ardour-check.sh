#!/usr/bin/env bash
# Plays the release build's plug-in in Ardour 7, headless, with an automation
# lane on every automatable parameter, and checks what comes out. A check a
# developer runs by hand: Ardour is not one of the CI's packages.
#
# For each format (LV2, VST3) and each way of running (an export in
# freewheel; a real-time play on the dummy backend whose outputs a second
# track records), tools/ardour-check.lua builds a 48 kHz session: a track
# whose input is a 440 Hz sine, the plug-in with all 14 outputs on the track,
# and lanes whose points fall inside blocks, so that Ardour splits blocks at
# them into pieces of every length. tools/ardour-check.py then prints, per
# output channel, its peak, its worst step beyond the sine's own (percent of
# the channel's peak) and its cuts (runs of exact zeros inside the signal).
# An export is made twice, each by a fresh Ardour, and the two must hold the
# same samples (ardour-check.py --same).
# The layouts check (mode `layouts`) gives each input variant its own track
# instead: a mono, a 5.1 and a 7.1 track (1, 6, 8 channels) whose input is
# the "QP Check Noise" processor (tools/ardour-noise.lua), each running the
# variant of its layout (tools/ardour-layouts.lua); Ardour must run one
# instance taking the track's channels, and its export must be what the
# render command (lv2render) makes of the same noise as a WAV file, within
# 1e-5 relative (ardour-check.py --match).
# The reopen check (mode `reopen`, tools/ardour-reopen.lua) saves a session
# of two tracks fed the same impulse ("QP Check Impulse",
# tools/ardour-impulse.lua), one dry and one through the plug-in, sets the
# saved plug-in state to centre mode 3 (Adv Music, whose path is latent;
# QPC_CENTRE picks another of 0-5;
# ardour-check.py --centre-mode), reopens the session in a fresh Ardour and
# exports it: Ardour must know the plug-in's latency from the restore alone
# and compensate it, so the impulse sits at the same sample on both tracks
# (within 4; ardour-check.py --align).
# The three session scripts share tools/ardour-session.lua.
# Exits 1 when any step is 3 % or more, any cut shows, the two exports
# differ or a layout's export is not the render's, 2 on a usage error, 3
# when Ardour could not run a case.
#
#   bash tools/ardour-check.sh                 # lv2 and vst3, export, realtime, layouts and reopen
#   bash tools/ardour-check.sh lv2 export      # one format, one way
#   bash tools/ardour-check.sh vst3 layouts    # the variants of one format
#   bash tools/ardour-check.sh lv2 reopen      # a saved session in centre mode 3, reopened
#   QPC_KEEP=DIR bash tools/ardour-check.sh    # also copy the WAVs and logs to DIR
#   QPC_LANES=2,9 bash tools/ardour-check.sh   # lanes on these parameters only
#   QPC_SETTLE=2 bash tools/ardour-check.sh    # real time: roll 2 s after the plug-in starts
#   QPC_WIDE=1 bash tools/ardour-check.sh lv2 reopen  # the reopen on a master of 16 channels
#   QPC_CENTRE=5 bash tools/ardour-check.sh vst3 reopen  # the reopen in another centre mode (0-5)
#
# Needs Debian's `ardour` package (ardour7-lua) and the release tree's
# plug-in: build/release/plugin/QuintaraPro_artefacts/Release/{LV2,VST3}
# (and its lv2render and vst3render for the layouts).
# Environment: QPC_SECONDS (automated stretch, default 8), QPC_BLOCK (engine
# block, default 1024), QPC_TREE (default build/release), QPC_LANES,
# QPC_SETTLE (seconds the session plays, stopped, before a real-time roll;
# default 0: the roll comes as soon as the session is made).
#
# Everything Ardour writes (its settings, caches, the session, the exports)
# lives in one private folder, removed at the end; the plug-in runs in a
# session of its own (LIPC_ROOT, LIPC_SESSION_PREFIX, QP_LIBRARY_ROOT), and
# whatever of it is left in /dev/shm at the end is named and removed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

usage() {
  echo "usage: $0 [lv2|vst3 [export|realtime|layouts|reopen]]" >&2
  exit 2
}
formats=(lv2 vst3)
modes=(export realtime layouts reopen)
[ $# -le 2 ] || usage
if [ $# -ge 1 ]; then
  case $1 in lv2 | vst3) formats=("$1") ;; *) usage ;; esac
fi
if [ $# = 2 ]; then
  case $2 in export | realtime | layouts | reopen) modes=("$2") ;; *) usage ;; esac
fi
centre=${QPC_CENTRE:-3}
case $centre in [0-5]) ;; *) usage ;; esac

command -v ardour7-lua >/dev/null || {
  echo "ardour-check: ardour7-lua not found (Debian package ardour)" >&2
  exit 3
}
tree=${QPC_TREE:-$root/build/release}
artefacts=$tree/plugin/QuintaraPro_artefacts/Release
lv2_bundle="$artefacts/LV2/Quin-Tara Pro 3D.lv2"
vst3_bundle="$artefacts/VST3/Quin-Tara Pro 3D.vst3"
lv2_uri=https://kivo-technologies.invalid/plugins/quin-tara-pro-3d
vst3_name="Quin-Tara Pro 3D"

work=$(mktemp -d "${TMPDIR:-/tmp}/qp-ardour-check.XXXXXXXX")
prefix="QPArdour$$"
cleanup() {
  rm -rf "$work"
  # The plug-in removes its session objects when it ends; name any it left.
  local left
  left=$(find /dev/shm -maxdepth 1 -name "*$prefix*" 2>/dev/null)
  if [ -n "$left" ]; then
    echo "ardour-check: left in /dev/shm (now removed):" $left >&2
    find /dev/shm -maxdepth 1 -name "*$prefix*" -delete 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh folder for one run of Ardour: settings, caches, the plug-in's
# paths (only this build on them), the session and its results.
prepare_run() {
  rm -rf "$run"
  mkdir -p "$run/home/.vst3" "$run/config/ardour7/scripts" "$run/config/ardour7/export" \
    "$run/cache" "$run/lipc" "$run/lv2" "$run/vst3"
  cp "$here/ardour-sine.lua" "$run/config/ardour7/scripts/qp_check_sine.lua"
  cp "$here/ardour-noise.lua" "$run/config/ardour7/scripts/qp_check_noise.lua"
  cp "$here/ardour-impulse.lua" "$run/config/ardour7/scripts/qp_check_impulse.lua"
  # A preset of Ardour's own 32-bit float WAV format, for the export.
  cat >"$run/config/ardour7/export/qp-check.preset" <<'PRESET'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="8b0b1e5c-5aa5-4dcb-88bc-c55c94e1a1a2" name="QP check float WAV">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
PRESET
  cat >"$run/config/ardour7/config" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="plugin-path-vst3" value="$run/vst3"/>
  </Config>
</Ardour>
CONFIG
  if [ "$format" = lv2 ]; then
    ln -s "$bundle" "$run/lv2/"
    return 0
  fi
  ln -s "$bundle" "$run/vst3/"
  ln -s "$bundle" "$run/home/.vst3/"
  # Ardour lists a VST3 only once its scanner has described it.
  HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache \
    LIPC_ROOT=$run/lipc QP_LIBRARY_ROOT=$run/lipc LIPC_SESSION_PREFIX=$prefix \
    LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    /usr/lib/ardour7/ardour-vst3-scanner "$run/vst3/$(basename "$bundle")" >"$run/scan.log" 2>&1 || {
    echo "ardour-check: the VST3 scan failed:" >&2
    cat "$run/scan.log" >&2
    exit 3
  }
}

# Runs the session script once: 0 when it got to the end, else its status
# (128 + signal when Ardour died).
run_ardour() {
  local rc=0
  # In a subshell of its own, whose notice of a signal goes to the log.
  (HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache \
    LIPC_ROOT=$run/lipc QP_LIBRARY_ROOT=$run/lipc LIPC_SESSION_PREFIX=$prefix \
    LV2_PATH=$run/lv2 QPC_DIR=$run QPC_FORMAT=$format QPC_MODE=$mode QPC_URI=$uri \
    QPC_SECONDS=${QPC_SECONDS:-8} QPC_BLOCK=${QPC_BLOCK:-1024} QPC_LANES=${QPC_LANES:-} \
    QPC_SETTLE=${QPC_SETTLE:-0} QPC_CHANNELS=${channels:-2} QPC_STEP=${step:-} QPC_WIDE=${QPC_WIDE:-} \
    timeout -s KILL 900 ardour7-lua -X "$here/$script" </dev/null >"$run/ardour.log" 2>&1) \
    2>>"$run/ardour.log" || rc=$?
  if [ $rc = 0 ] && ! grep -q '^DONE' "$run/ardour.log"; then rc=1; fi
  return $rc
}

keep() {
  [ -n "${QPC_KEEP:-}" ] || return 0
  mkdir -p "$QPC_KEEP/$format-$mode"
  cp "$@" "$QPC_KEEP/$format-$mode/"
}

# Runs Ardour on the case in $run until it gets to the end: in a fresh
# folder, or with an argument (the reopen's second step) in the folder as
# it is, its failed logs named by it.
run_case() {
  local again=${1:-} attempt=1 rc
  # Ardour 7.3's export of a master of more than two channels corrupts its
  # heap now and then (an abort in its export graph, or in its export
  # object's destructor; so also with none of our plug-ins in the
  # session): a run that Ardour dies in is named and made again, up to
  # three times in all. The reopen check's session shows it too
  # (QPC_WIDE=1): glibc's guard bytes (libc_malloc_debug.so.0 preloaded,
  # GLIBC_TUNABLES=glibc.malloc.check=3) find blocks of Ardour's export
  # limiter and of its MIDNAM loader's libxml2 trees written past, also
  # with the plug-in taken out of the saved session, while valgrind's
  # memcheck finds no bad access in a run with the plug-in.
  while :; do
    [ -n "$again" ] || prepare_run
    rc=0
    run_ardour || rc=$?
    [ $rc = 0 ] && break
    cp "$run/ardour.log" "$run/ardour-${again:+$again-}failed-$attempt.log"
    keep "$run/ardour-${again:+$again-}failed-$attempt.log"
    if [ $rc -gt 128 ] && [ $attempt -lt 3 ]; then
      echo "  Ardour died of signal $((rc - 128)) (attempt $attempt): $(tail -n 1 "$run/ardour.log")"
      attempt=$((attempt + 1))
      continue
    fi
    echo "ardour-check: Ardour failed on $format $mode (status $rc):" >&2
    tail -n 30 "$run/ardour.log" >&2
    exit 3
  done
}

# Stops with status 3 when the case's run wrote no export ($1 names the case).
need_export() {
  [ -f "$run/export.wav" ] || {
    echo "ardour-check: Ardour wrote no export for $format $1" >&2
    tail -n 20 "$run/ardour.log" >&2
    exit 3
  }
}

# The layouts check of $format: per input variant, Ardour's export of a
# track of its layout against the render command's output for the same
# noise as a file.
lv2render=$tree/tools/lv2render
check_layouts() {
  [ -x "$lv2render" ] || {
    echo "ardour-check: no $lv2render (cmake --build build/release --target lv2render vst3render)" >&2
    exit 3
  }
  script=ardour-layouts.lua
  local base=$uri spec suffix name
  for spec in mono:1:-mono:" (mono in)" 5.1:6:-5.1:" (5.1 in)" 7.1:8:-7.1:" (7.1 in)"; do
    IFS=: read -r layout channels suffix name <<<"$spec"
    if [ "$format" = lv2 ]; then uri=$base$suffix; else uri=$base$name; fi
    run=$work/$format-layouts-$layout
    echo "== $format layouts: $layout ($uri)"
    run_case
    keep "$run/ardour.log"
    grep -E '^TRACK' "$run/ardour.log" | sed 's/^/  /'
    need_export "$layout"
    python3 "$here/ardour-check.py" --noise "$run/noise.wav" "$channels" $((${QPC_SECONDS:-8} * 48000))
    LIPC_ROOT=$run/lipc QP_LIBRARY_ROOT=$run/lipc LIPC_SESSION_PREFIX=$prefix \
      "$lv2render" --bundle "$lv2_bundle" --in "$run/noise.wav" --out "$run/render.wav" >"$run/render.log" 2>&1 || {
      echo "ardour-check: the render command failed:" >&2
      cat "$run/render.log" >&2
      exit 3
    }
    keep "$run/export.wav" "$run/render.wav"
    python3 "$here/ardour-check.py" --label "  $format $layout: Ardour's export against the render" \
      --match "$run/render.wav" "$run/export.wav" || status=1
  done
  uri=$base
}

# The reopen check of $format: the session made and saved by one Ardour,
# its plug-in state set to centre mode $centre (3 unless QPC_CENTRE says
# another), then reopened and exported by another.
check_reopen() {
  script=ardour-reopen.lua
  run=$work/$format-reopen
  echo "== $format reopen"
  step=create
  run_case
  keep "$run/ardour.log"
  cp "$run/ardour.log" "$run/create.log"
  python3 "$here/ardour-check.py" --centre-mode "$centre" "$run/session" || {
    echo "ardour-check: no saved state of the plug-in in the session" >&2
    exit 3
  }
  step=reopen
  run_case reopen
  step=
  keep "$run/ardour.log"
  grep -E '^LATENCY' "$run/ardour.log" | sed 's/^/  reopened: /'
  need_export reopen
  keep "$run/export.wav"
  # In an advanced mode (3-5), without the latency the alignment would
  # prove nothing: the restored mode did not take.
  local latency
  latency=$(awk '/^LATENCY plug-in Quin-Tara/ { print $NF }' "$run/ardour.log")
  if [ "$centre" -ge 3 ] && { [ -z "$latency" ] || [ "$latency" -le 0 ]; }; then
    echo "  $format reopened in centre mode $centre: the plug-in reports no latency (${latency:-none})"
    status=1
  fi
  # The wet signal's channel: the sum on a master of two, the first of the
  # plug-in's outputs on a wide one.
  local wet=1
  [ "${QPC_WIDE:-}" != 1 ] || wet=2
  python3 "$here/ardour-check.py" --label "  $format reopened in centre mode $centre" --align "$wet" "$run/export.wav" || status=1
}

status=0
for format in "${formats[@]}"; do
  if [ "$format" = lv2 ]; then
    bundle=$lv2_bundle
    uri=$lv2_uri
  else
    bundle=$vst3_bundle
    uri=$vst3_name
  fi
  [ -d "$bundle" ] || {
    echo "ardour-check: no $format build at $bundle" \
      "(cmake --build build/release --target QuintaraPro_LV2 QuintaraPro_VST3)" >&2
    exit 3
  }
  for mode in "${modes[@]}"; do
    if [ "$mode" = layouts ]; then
      check_layouts
      continue
    fi
    if [ "$mode" = reopen ]; then
      check_reopen
      continue
    fi
    script=ardour-check.lua
    run=$work/$format-$mode
    echo "== $format $mode"
    run_case
    keep "$run/ardour.log"
    grep -E '^TRACK' "$run/ardour.log" | sed 's/^/  /'
    echo "  lanes on parameters $(awk '/^LANE/ { printf "%s%s", sep, $2; sep = "," }' "$run/ardour.log")" \
      "($(awk '/^LANE/ { n += $4 } END { print n + 0 }' "$run/ardour.log") points)"
    if [ "$mode" = export ]; then
      mapfile -t files < <(find "$run" -maxdepth 1 -name '*.wav' | sort)
    else
      # Ardour records each channel into a file of its own,
      # Take1_rec-1%<n>.wav, n counting up from 97 in channel order.
      mapfile -t files < <(find "$run/session/interchange" -name '*_rec-*.wav' | sort -V)
    fi
    if [ "${#files[@]}" = 0 ]; then
      echo "ardour-check: Ardour wrote no audio for $format $mode; the session holds:" >&2
      find "$run/session" -name '*.wav' >&2
      tail -n 20 "$run/ardour.log" >&2
      exit 3
    fi
    keep "${files[@]}"
    python3 "$here/ardour-check.py" --label "$format $mode" "${files[@]}" || status=1
    if [ "$mode" = export ]; then
      # An export is a function of the session: a second one, from a fresh
      # start of Ardour, gives the same samples.
      first=${files[0]}
      run=$work/$format-$mode-again
      run_case
      python3 "$here/ardour-check.py" --label "$format export twice" --same "$first" "$run/export.wav" || status=1
    fi
  done
done
exit $status
