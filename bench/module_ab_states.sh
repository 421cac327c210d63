#!/bin/sh
# module_ab in both page-cache states of a series: as written (data files copied anew) and as a
# read left them (dropped, then read once). page_cache_state.sh changes the files of the folder:
# give it a copy of a shared series.
# usage: module_ab_states.sh MODULE_AB SERIES_FOLDER THREADS ROUNDS FRAMES_PER_ROUND MODULE...
set -eu
module_ab=$1
folder=$2
shift 2
here=$(dirname "$0")
for state in written reread; do
  "$here/page_cache_state.sh" "$state" "$folder"
  echo "$state:"
  "$module_ab" "$folder/series_master.h5" "$@"
done
