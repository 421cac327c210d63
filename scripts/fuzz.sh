#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour
# sanitizers in build-fuzz/, then runs each target for a bounded time from its seed corpus and
# its reproducers. Fails when any target reports a finding (crash, sanitizer report, leak,
# timeout, out-of-memory or a broken promise of the module).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [extra libFuzzer options...]
#   scripts/fuzz.sh --parallel SECONDS [extra libFuzzer options...]
#
# SECONDS_PER_TARGET defaults to 90 (three targets one after the other: four and a half minutes
# of fuzzing in CI). With --parallel, all targets run at once for SECONDS, with one libFuzzer
# process per core in all (ZORBEL_FUZZ_WORKERS overrides the count), shared out among the
# targets; the processes of one target share its corpus folder. At the end each target's
# executions (summed over its processes), coverage (cov:) and features (ft:) are printed.
#
# A finding's input lands in build-fuzz/findings/<target>/; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
# and commit it under fuzz/reproducers/<target>/ with a name that says what it shows, so that
# CTest replays it from then on. Inputs that reached new code are kept in
# build-fuzz/fuzz-corpus/<target>/, so a later run goes on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
parallel=0
if [ "${1:-}" = "--parallel" ]; then
  parallel=1
  shift
fi
seconds=${1:-90}
shift $(( $# > 0 ? 1 : 0 ))
build_dir=build-fuzz
targets=(host_sequence_fuzz decoder_fuzz metadata_fuzz)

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

# Runs one libFuzzer process of a target into the log named; returns its exit status.
run_target() {
  local target=$1 log=$2
  shift 2
  local corpus="$build_dir/fuzz-corpus/$target" findings="$build_dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus" "fuzz/corpus/$target")
  [ -d "fuzz/reproducers/$target" ] && inputs+=("fuzz/reproducers/$target")
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$@" "${inputs[@]}" > "$log" 2>&1
}

# Figures of the logs named: executions summed, the largest cov: and ft: reached.
summarize() {
  local executions=0 cov=0 ft=0 log n
  for log in "$@"; do
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
    # A process that ended with a finding printed no final statistics: its last status line.
    [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -1 || true)
    executions=$(( executions + ${n:-0} ))
    n=$(grep -o 'cov: [0-9]*' "$log" | grep -o '[0-9]*$' | sort -n | tail -1 || true)
    [ "${n:-0}" -gt "$cov" ] && cov=$n
    n=$(grep -o 'ft: [0-9]*' "$log" | grep -o '[0-9]*$' | sort -n | tail -1 || true)
    [ "${n:-0}" -gt "$ft" ] && ft=$n
  done
  echo "executions: $executions, cov: $cov, ft: $ft"
}

failed=()
if [ "$parallel" -eq 0 ]; then
  for target in "${targets[@]}"; do
    log="$build_dir/findings/$target.log"
    echo "== $target: ${seconds}s"
    status=0
    run_target "$target" "$log" "$@" || status=$?
    echo "   $(summarize "$log"), exit status $status (log: $log)"
    if [ "$status" -ne 0 ]; then
      failed+=("$target")
      tail -n 60 "$log"
    fi
  done
else
  workers=${ZORBEL_FUZZ_WORKERS:-$(nproc)}
  declare -A pids=()
  for i in "${!targets[@]}"; do
    target=${targets[$i]}
    # Workers shared out in turn; every target gets at least one.
    count=$(( workers / ${#targets[@]} + (i < workers % ${#targets[@]} ? 1 : 0) ))
    [ "$count" -lt 1 ] && count=1
    echo "== $target: ${seconds}s, $count process(es)"
    rm -f "$build_dir/findings/$target".*.log
    for (( w = 0; w < count; ++w )); do
      run_target "$target" "$build_dir/findings/$target.$w.log" -seed=$(( 1000 * i + w + 1 )) "$@" &
      pids["$target.$w"]=$!
    done
  done
  for key in "${!pids[@]}"; do
    if ! wait "${pids[$key]}"; then
      target=${key%.*}
      [[ " ${failed[*]} " == *" $target "* ]] || failed+=("$target")
      echo "== $key ended with a finding (log: $build_dir/findings/$key.log)"
      tail -n 60 "$build_dir/findings/$key.log"
    fi
  done
  for target in "${targets[@]}"; do
    echo "$target: $(summarize "$build_dir/findings/$target".*.log) in ${seconds}s"
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/findings/)"
  exit 1
fi
echo "fuzzing: no finding"
