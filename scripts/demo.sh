#!/usr/bin/env bash
# Builds zorbel and shows it at work on the bundled sample series:
#   1. installs the build dependencies from Debian's archive when they are missing,
#   2. builds the module and the zorbel tool in build-demo/ (no tests, so no HDF5 library),
#   3. runs `zorbel info` and `zorbel frame` on examples/sample_master.h5, writing frame.png.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config liblz4-dev libpng-dev)
if command -v dpkg-query >/dev/null; then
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
else
  echo "demo.sh: not a Debian system; make sure these are installed: ${packages[*]}" >&2
fi

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DZORBEL_BUILD_TESTS=OFF
cmake --build build-demo -j "$(nproc)"

echo
echo "== zorbel info examples/sample_master.h5"
./build-demo/zorbel info examples/sample_master.h5
echo
echo "== zorbel frame examples/sample_master.h5 4 -o frame.png"
./build-demo/zorbel frame examples/sample_master.h5 4 -o frame.png
