#!/usr/bin/env bash
# Builds the frame benchmark and the module (the project's default RelWithDebInfo flags) and runs
# it: without arguments, every kind of series with 1 and 8 threads, three repetitions (about 15
# minutes on a warm cache), the run that bench/README.md's tables come from. The series are
# written on the first run (a few minutes, side by side; about 12 GB) into
# ${ZORBEL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorbel-bench} and reused afterwards.
# Environment: BUILD_DIR (default build-bench in the repository). Arguments go to the benchmark,
# e.g. --kinds bslz4-u32,deflate-u32 (frame_bench --help lists them), --types u32,
# --formats earliest, --reps 5, --threads 1,2,4,8, --frames 200 (smaller series).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
# The fixture writer lives with the tests, so they are configured (only the benchmark is built).
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_BUILD_BENCH=ON \
  -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target frame_bench zorbel_plugin -j"$(nproc)" >/dev/null
echo "module built from $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- plugin h5 compression || echo ' with uncommitted changes in plugin/, h5/ or compression/')"
exec "$build/bench/frame_bench" --module "$build/libzorbel.so" "$@"
