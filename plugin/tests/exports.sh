#!/usr/bin/env bash
# The plug-in binaries export their entry points and nothing else: a host
# that also loads a plug-in built with another Boost or JUCE must never bind
# that plug-in's symbols to ours, nor ours to its. Checks the dynamic symbol
# table (defined symbols) of each binary against its entry points.
# Usage: exports.sh LV2_SO VST3_SO
set -euo pipefail
lv2=$1 vst3=$2
status=0
check() { # binary, entry points...
  local binary=$1; shift
  local want have
  want=$(printf '%s\n' "$@" | sort)
  have=$(nm -D --defined-only "$binary" | awk '{print $NF}' | sort)
  echo "$(basename "$binary"): $(echo "$have" | grep -c . || true) exported: $(echo $have)"
  if [ "$have" != "$want" ]; then
    echo "FAIL: expected exactly: $(echo $want)"
    echo "unexpected: $(comm -13 <(echo "$want") <(echo "$have") | head -20 | tr '\n' ' ')"
    echo "missing: $(comm -23 <(echo "$want") <(echo "$have") | tr '\n' ' ')"
    status=1
  fi
}
check "$lv2" lv2_descriptor lv2ui_descriptor
check "$vst3" GetPluginFactory ModuleEntry ModuleExit
exit $status
