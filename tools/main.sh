#!/usr/bin/env bash
# The main job on a fresh machine: installs the packages, builds the plug-in
# (LV2, VST3, Standalone), the offline hosts (lv2render, vst3render), the graph
# host Q3DHost and the client process lipc_clientd, installs the plug-in into
# ~/.lv2 and ~/.vst3, and renders a stereo demo through the LV2 build into
# Kivo 13.1 (14 channels) with the embedded defaults otherwise.
# Result: out/demo-stereo.wav (input) and out/demo-kivo13_1.wav (output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target QuintaraPro_All lv2render vst3render \
  Q3DHost lipc_clientd

art="build/release/plugin/QuintaraPro_artefacts/Release"
lv2="$art/LV2/Quin-Tara Pro 3D.lv2"
vst3="$art/VST3/Quin-Tara Pro 3D.vst3"
mkdir -p "$HOME/.lv2" "$HOME/.vst3"
rm -rf "$HOME/.lv2/Quin-Tara Pro 3D.lv2" "$HOME/.vst3/Quin-Tara Pro 3D.vst3"
cp -r "$lv2" "$HOME/.lv2/"
cp -r "$vst3" "$HOME/.vst3/"
echo "installed: $HOME/.lv2/Quin-Tara Pro 3D.lv2, $HOME/.vst3/Quin-Tara Pro 3D.vst3"

# A deterministic 10 s stereo demo: two plucked notes and an amplitude-
# modulated tone spread across left and right, normalised so that its louder
# channel (R) peaks at -3 dBFS.
# The upmixed channels sit below the fronts, so the 14 outputs peak there too.
mkdir -p out
sox -q -n -r 48000 -b 24 -c 2 out/demo-stereo.wav \
  synth 10 pluck C3 pluck G4 \
  synth 10 sine amod 0.5 30 \
  remix 1v0.7,2v0.3 1v0.3,2v0.7 \
  fade q 0.01 10 0.5 gain -n -3

# Kivo 13.1 and its channel order come as a saved session would bring them:
# in the plug-in's state (tools/demo-kivo13_1.xml).
build/release/tools/lv2render --bundle "$lv2" --in out/demo-stereo.wav \
  --out out/demo-kivo13_1.wav --block 512 --state-xml tools/demo-kivo13_1.xml
echo "rendered: $(pwd)/out/demo-kivo13_1.wav"
sox --i out/demo-kivo13_1.wav | grep -E "Channels|Duration|Sample Rate"
