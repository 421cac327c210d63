#!/usr/bin/env bash
# Builds zorbel and shows it at work on the bundled sample series:
#   1. installs the build dependencies from Debian's archive when they are missing,
#   2. builds the module and the zorbel tool in build-demo/ (no tests, so no HDF5 library),
#   3. runs `zorbel info` and `zorbel frame` on examples/sample_master.h5, writing frame.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build-only

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DZORBEL_BUILD_TESTS=OFF
cmake --build build-demo -j "$(nproc)"

echo
echo "== zorbel info examples/sample_master.h5"
./build-demo/zorbel info examples/sample_master.h5
echo
echo "== zorbel frame examples/sample_master.h5 4 -o frame.png"
./build-demo/zorbel frame examples/sample_master.h5 4 -o frame.png
