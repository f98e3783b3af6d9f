#!/usr/bin/env bash
# Plays the release build's plug-in in Ardour 7, headless, with an automation
# lane on every automatable parameter, and checks what comes out.
#
# For each format (LV2, VST3) and each way of running (an export in
# freewheel; a real-time play on the dummy backend whose outputs a second
# track records), tools/ardour-check.lua builds a 48 kHz session: a track
# whose input is a 440 Hz sine, the plug-in with all 14 outputs on the track,
# and lanes whose points fall inside blocks, so that Ardour splits blocks at
# them into pieces of every length. tools/ardour-check.py then prints, per
# output channel, its peak, its worst step beyond the sine's own (percent of
# the channel's peak) and its cuts (runs of exact zeros inside the signal).
# Exits 1 when any step is 3 % or more or any cut shows, 2 on a usage error,
# 3 when Ardour could not run a case.
#
#   bash tools/ardour-check.sh                 # lv2 and vst3, export and realtime
#   bash tools/ardour-check.sh lv2 export      # one format, one way
#   QPC_KEEP=DIR bash tools/ardour-check.sh    # also copy the WAVs to DIR
#
# Needs Debian's `ardour` package (ardour7-lua) and the release tree's
# plug-in: build/release/plugin/QuintaraPro_artefacts/Release/{LV2,VST3}.
# Environment: QPC_SECONDS (automated stretch, default 8), QPC_BLOCK (engine
# block, default 1024), QPC_TREE (default build/release).
#
# Everything Ardour writes (its settings, caches, the session, the exports)
# and the plug-in's session objects live in one private folder, removed at
# the end; the plug-in runs in a session of its own (LIPC_ROOT,
# LIPC_SESSION_PREFIX, QP_LIBRARY_ROOT), so nothing is left in /dev/shm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

formats=(lv2 vst3)
modes=(export realtime)
case $# in
  0) ;;
  1 | 2)
    case $1 in lv2 | vst3) formats=("$1") ;; *)
      echo "usage: $0 [lv2|vst3 [export|realtime]]" >&2
      exit 2
      ;;
    esac
    if [ $# = 2 ]; then
      case $2 in export | realtime) modes=("$2") ;; *)
        echo "usage: $0 [lv2|vst3 [export|realtime]]" >&2
        exit 2
        ;;
      esac
    fi
    ;;
  *)
    echo "usage: $0 [lv2|vst3 [export|realtime]]" >&2
    exit 2
    ;;
esac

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
  # The plug-in removes its session objects when it ends; a killed run may not.
  rm -rf "$work"
  rm -f /dev/shm/"$prefix"_* /dev/shm/sem."$prefix"_* 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
for format in "${formats[@]}"; do
  if [ "$format" = lv2 ]; then bundle=$lv2_bundle; else bundle=$vst3_bundle; fi
  [ -d "$bundle" ] || {
    echo "ardour-check: no $format build at $bundle (cmake --build build/release --target QuintaraPro_LV2 QuintaraPro_VST3)" >&2
    exit 3
  }
  for mode in "${modes[@]}"; do
    run=$work/$format-$mode
    mkdir -p "$run/home" "$run/config/ardour7/scripts" "$run/config/ardour7/export" "$run/cache" "$run/lipc" "$run/lv2" "$run/vst3"
    cp "$here/ardour-sine.lua" "$run/config/ardour7/scripts/qp_check_sine.lua"
    # A preset of Ardour's own 32-bit float WAV format, for the export.
    cat >"$run/config/ardour7/export/qp-check.preset" <<'EOF'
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
EOF
    # Only this build of the plug-in is on the plug-in paths.
    ln -s "$bundle" "$run/lv2/"
    ln -s "$bundle" "$run/vst3/"
    cat >"$run/config/ardour7/config" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="plugin-path-vst3" value="$run/vst3"/>
  </Config>
</Ardour>
EOF
    if [ "$format" = vst3 ]; then
      # Ardour lists a VST3 only once its scanner has described it.
      HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache \
        LIPC_ROOT=$run/lipc QP_LIBRARY_ROOT=$run/lipc LIPC_SESSION_PREFIX=$prefix \
        /usr/lib/ardour7/ardour-vst3-scanner "$run/vst3/Quin-Tara Pro 3D.vst3" >"$run/scan.log" 2>&1 || {
        echo "ardour-check: the VST3 scan failed:" >&2
        cat "$run/scan.log" >&2
        exit 3
      }
      uri=$vst3_name
    else
      uri=$lv2_uri
    fi
    echo "== $format $mode"
    if ! HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache \
      LIPC_ROOT=$run/lipc QP_LIBRARY_ROOT=$run/lipc LIPC_SESSION_PREFIX=$prefix \
      LV2_PATH=$run/lv2 QPC_DIR=$run QPC_FORMAT=$format QPC_MODE=$mode QPC_URI=$uri \
      QPC_SECONDS=${QPC_SECONDS:-8} QPC_BLOCK=${QPC_BLOCK:-1024} \
      ardour7-lua -X "$here/ardour-check.lua" </dev/null >"$run/ardour.log" 2>&1 ||
      ! grep -q '^DONE' "$run/ardour.log"; then
      echo "ardour-check: Ardour failed on $format $mode:" >&2
      tail -n 30 "$run/ardour.log" >&2
      exit 3
    fi
    grep -E '^(TRACK|LANE)' "$run/ardour.log" | sed 's/^/  /' | head -n 3
    echo "  ... $(grep -c '^LANE' "$run/ardour.log") lanes"
    if [ "$mode" = export ]; then
      mapfile -t files < <(find "$run" -maxdepth 1 -name '*.wav' | sort)
    else
      # Ardour records each channel into a file of its own: rec-<take>... in
      # channel order by their names' last number.
      mapfile -t files < <(find "$run/session/interchange" -name 'rec*.wav' | sort -V)
    fi
    if [ "${#files[@]}" = 0 ]; then
      echo "ardour-check: Ardour wrote no audio for $format $mode" >&2
      exit 3
    fi
    if [ -n "${QPC_KEEP:-}" ]; then
      mkdir -p "$QPC_KEEP/$format-$mode"
      cp "${files[@]}" "$run/ardour.log" "$QPC_KEEP/$format-$mode/"
    fi
    python3 "$here/ardour-check.py" --label "$format $mode" "${files[@]}" || status=1
  done
done
exit $status
