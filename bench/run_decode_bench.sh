#!/usr/bin/env bash
# Builds the decoder benchmark (the project's default RelWithDebInfo flags) and runs it on one
# core, five repetitions of each measurement; the summary at the end uses their medians.
# Environment: BUILD_DIR (default build-decode-bench in the repository), BENCH_CPU (default 2).
# Extra arguments go to the benchmark, e.g. --benchmark_filter=u32/chunk.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-decode-bench}"
cpu="${BENCH_CPU:-2}"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_BUILD_BENCH=ON \
  -DZORBEL_BUILD_TESTS=OFF -DZORBEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target decode_bench -j"$(nproc)" >/dev/null
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
exec "${pin[@]}" "$build/bench/decode_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_display_aggregates_only=true --benchmark_color=false "$@"
