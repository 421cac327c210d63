#!/usr/bin/env bash
# Installs what zorbel needs from Debian's archive, when it is missing.
#   scripts/install-deps.sh               everything: build, tests, fuzzing, benchmarks
#   scripts/install-deps.sh --build-only  the module and the zorbel tool (no HDF5 library)
#   scripts/install-deps.sh --package     those and what the Debian package is made with
set -euo pipefail
build=(g++ cmake make pkg-config binutils
  liblz4-dev libzstd-dev          # the module's run-time libraries: the chunk decoders
  libdeflate-dev liblzf-dev
  libaec-dev libbz2-dev libblosc-dev   # szip (libaec), bzip2, blosc
  libzfp-dev liblzo2-dev libjpeg62-turbo-dev  # zfp, LZO, JPEG
  libpng-dev                      # the command-line tool's frame images
  nlohmann-json3-dev              # the tool's --json output (and the tests' reader of JSON)
  libssl-dev                      # the tool's SHA-256 fingerprints (libcrypto; never the module)
  libcli11-dev)                   # the tool's command line
tests=(
  libhdf5-dev hdf5-tools          # test fixtures and oracle only
  hdf5-filter-plugin bitshuffle   # the real LZ4, bzip2 and bitshuffle filters for libhdf5
  hdf5-filter-plugin-blosc-serial hdf5-filter-plugin-zfp-serial
  libgtest-dev libbenchmark-dev
  zlib1g-dev                      # the decode benchmark's zlib baseline
  clang libclang-rt-14-dev        # fuzz targets
  clang-format                    # the format check of .ci/run
  lintian)                        # the Debian package's check
package=(dpkg-dev file)           # cpack's run-time dependencies of the package (dpkg-shlibdeps)
packages=("${build[@]}")
case "${1:-}" in
  --build-only) ;;
  --package) packages+=("${package[@]}") ;;
  *) packages+=("${package[@]}" "${tests[@]}") ;;
esac

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps.sh: not a Debian system; make sure these are installed: ${packages[*]}" >&2
  exit 0
fi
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
