#!/usr/bin/env bash
# Installs the dependencies, builds zorbel and runs its test suite.
#   scripts/test.sh                       plain build in build/
#   scripts/test.sh --sanitize address,undefined [--build-dir build-asan] [ctest args...]
#   --require-realfiles   fail the configuration when the real-file corpus is missing (CI)
#   --bench               also build the benchmarks (they are not run)
# The same two settings come from the environment too (ZORBEL_REQUIRE_REALFILES=ON,
# ZORBEL_BUILD_BENCH=ON), so that CI runs exactly the command the README gives.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
build_dir=""
cmake_options=()
[ "${ZORBEL_REQUIRE_REALFILES:-}" = ON ] && cmake_options+=(-DZORBEL_REQUIRE_REALFILES=ON)
[ "${ZORBEL_BUILD_BENCH:-}" = ON ] && cmake_options+=(-DZORBEL_BUILD_BENCH=ON)
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --require-realfiles) cmake_options+=(-DZORBEL_REQUIRE_REALFILES=ON); shift ;;
    --bench) cmake_options+=(-DZORBEL_BUILD_BENCH=ON); shift ;;
    *) break ;;
  esac
done
if [ -z "$build_dir" ]; then
  build_dir=build
  [ -z "$sanitize" ] || build_dir="build-${sanitize//,/-}"
fi
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_SANITIZE="$sanitize" ${cmake_options[@]+"${cmake_options[@]}"}
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
# A selection that names no test would pass without testing anything (a label renamed, say).
if [ $# -gt 0 ] && ctest --test-dir "$build_dir" -N "$@" | grep -q "^Total Tests: 0$"; then
  echo "test.sh: the selection '$*' names no test" >&2
  exit 1
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
