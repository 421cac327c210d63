#!/usr/bin/env bash
# Installs what zorbel needs to build and test, from Debian's archive.
set -euo pipefail
packages=(
  g++ cmake make pkg-config binutils
  liblz4-dev                      # the module's one run-time library
  libhdf5-dev hdf5-tools          # test fixtures and oracle only
  hdf5-filter-plugin bitshuffle   # the real LZ4 and bitshuffle filters for libhdf5
  libgtest-dev libbenchmark-dev
  libpng-dev                      # the command-line tool's frame images
  clang libclang-rt-14-dev        # fuzz targets
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
