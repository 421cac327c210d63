#!/bin/sh
# Puts the data files of a series folder in one of two page-cache states before a benchmark:
#   written  each data file copied anew (cp: copy_file_range into a new file, renamed over the
#            old one), so that the page cache holds the frames in the small folios such a write
#            leaves, as a host meets a series read right after the detector wrote it;
#   reread   each data file read once from start to end after its pages were dropped, so that
#            the page cache holds the large folios of one sequential read.
# Changes the files of the folder: use a copy of a shared series, never the shared one.
# usage: page_cache_state.sh written|reread SERIES_FOLDER
set -eu
state=$1
folder=$2
for file in "$folder"/data_*.h5; do
  case $state in
    written)
      cp "$file" "$file.fresh"
      mv "$file.fresh" "$file"
      ;;
    reread)
      dd of="$file" oflag=nocache conv=notrunc,fdatasync count=0 status=none
      dd if="$file" iflag=nocache count=0 status=none
      cat "$file" >/dev/null
      ;;
    *)
      echo "usage: page_cache_state.sh written|reread SERIES_FOLDER" >&2
      exit 2
      ;;
  esac
done
