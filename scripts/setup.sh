#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing; through sudo when not root),
# then configures and builds into build/. Extra arguments go to the CMake configure step.
#   --packages-only    install the packages and stop
#   --target NAME      build only that target (default: everything)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VANTORO_BUILD_DIR:-$root/build}

packages_only=0
target=()
while [ $# -gt 0 ]; do
  case $1 in
    --packages-only) packages_only=1; shift ;;
    --target) target=(--target "$2"); shift 2 ;;
    *) break ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6test6 libxcb1-dev fonts-dejavu-core
  libffi-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev help2man
  locales python3 python3-dbf python3-dbfread gdal-bin strace
  xvfb xauth xdotool x11-apps netpbm iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$packages_only" = 1 ] && exit 0

# Every compile goes through ccache with paths taken relative to the clone, so a second clone or
# build directory (the first-hour test's, a worktree's) reuses what this one compiled.
launcher="env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;ccache"
# Line tables only (-g1): backtraces and sanitizer reports still name functions, files and lines,
# at a fraction of the compile time and size of full debug information.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" "${target[@]}"
