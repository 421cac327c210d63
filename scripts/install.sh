#!/usr/bin/env bash
# Installs the optimised build of the module and the zorbel tool (build-demo/, as scripts/demo.sh
# makes it), stripped.
#   scripts/install.sh [PREFIX]     into PREFIX: by default /opt/zorbel as root, ~/.local as a user
#   scripts/install.sh --deb        as the Debian package zorbel_VERSION_ARCH.deb, under /usr
# Options, before the others:
#   --versioned        under PREFIX/lib/zorbel/VERSION/ (package zorbel-VERSION), so that
#                      versions sit side by side
#   --self-contained   a module with its decoders linked in: a compute node needs only the C and
#                      C++ run-time
# Root's and a user's installs need nothing else; a prefix the user cannot write, and the
# package, go through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
versioned=OFF
static=OFF
deb=false
prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --versioned) versioned=ON; shift ;;
    --self-contained) static=ON; shift ;;
    --deb) deb=true; shift ;;
    -*) echo "install.sh: unknown option $1" >&2; exit 2 ;;
    *) prefix="$1"; shift ;;
  esac
done
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

if $deb; then bash scripts/install-deps.sh --package; else bash scripts/install-deps.sh --build-only; fi
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DZORBEL_BUILD_TESTS=OFF \
  -DZORBEL_VERSIONED_PREFIX="$versioned" -DZORBEL_STATIC_DECODERS="$static" >/dev/null
cmake --build build-demo -j "$(nproc)"

if $deb; then
  rm -f build-demo/*.deb
  (cd build-demo && cpack -G DEB)
  package=$(ls build-demo/*.deb)
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "./$package"
  exit 0
fi

if [ -z "$prefix" ]; then
  if [ -z "$sudo_cmd" ]; then prefix=/opt/zorbel; else prefix="$HOME/.local"; fi
fi
writable="$prefix"
while [ ! -e "$writable" ]; do writable=$(dirname "$writable"); done
[ -w "$writable" ] && sudo_cmd=""
$sudo_cmd cmake --install build-demo --strip --prefix "$prefix"
root="$prefix"
[ "$versioned" = OFF ] || root="$prefix/lib/zorbel/$(sed -n 's/^project(zorbel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
echo "installed: $root/bin/zorbel and $root/lib/zorbel/libzorbel.so (the host's LIB= line names the module)"
