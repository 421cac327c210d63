#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour
# sanitizers in build-fuzz/, then runs each target for a bounded time from its seed corpus and
# its reproducers. Fails when any target reports a finding (crash, sanitizer report, leak,
# timeout, out-of-memory or a broken promise of the module).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [extra libFuzzer options...]
#
# SECONDS_PER_TARGET defaults to 90 (two targets: three minutes of fuzzing in CI). A finding's
# input lands in build-fuzz/findings/<target>/; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
# and commit it under fuzz/reproducers/<target>/ with a name that says what it shows, so that
# CTest replays it from then on. Inputs that reached new code are kept in
# build-fuzz/fuzz-corpus/<target>/, so a later run goes on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-90}
shift $(( $# > 0 ? 1 : 0 ))
build_dir=build-fuzz
targets=(host_sequence_fuzz decoder_fuzz)

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DZORBEL_SANITIZE=address,undefined -DZORBEL_FUZZ_ENGINE=ON \
  -DZORBEL_BUILD_TOOLS=OFF -DZORBEL_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

# The targets write their series files here; removed whatever happens.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/zorbel-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  corpus="$build_dir/fuzz-corpus/$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  inputs=("$corpus" "fuzz/corpus/$target")
  [ -d "fuzz/reproducers/$target" ] && inputs+=("fuzz/reproducers/$target")
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
  log="$build_dir/findings/$target.log"
  echo "== $target: ${seconds}s"
  status=0
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$@" "${inputs[@]}" > "$log" 2>&1 || status=$?
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  echo "   executions: ${executions:-unknown}, exit status $status (log: $log)"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -n 60 "$log"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/findings/)"
  exit 1
fi
echo "fuzzing: no finding"
