#!/usr/bin/env bash
# All fuzz targets at once for a given time, one libFuzzer process per core:
#   scripts/fuzz_parallel.sh SECONDS [extra libFuzzer options...]
# (scripts/fuzz.sh --parallel; see there).
exec bash "$(dirname "$0")/fuzz.sh" --parallel "$@"
