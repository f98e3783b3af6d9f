#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: a second run only confirms what is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  juce-modules-source juce-tools
  libboost1.74-all-dev
  libkissfft-dev libfftw3-dev libzita-convolver-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  liblilv-dev lilv-utils lv2-dev sordi libsndfile1-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth x11-utils x11-apps xdotool sox fonts-dejavu-core zlib1g-dev
  jalv jackd2 libjack-jackd2-dev libsoxr-dev ccache
  libasound2-dev libfreetype-dev libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libgl-dev libcurl4-openssl-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; answer once, quietly.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
