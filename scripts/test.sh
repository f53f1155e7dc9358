#!/usr/bin/env bash
# Sets up, builds and runs every test; then builds again with the address and undefined-behaviour
# sanitizers and runs the unit tests there too.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

if [ "${VANTORO_SKIP_SANITIZE:-0}" != 1 ]; then
  VANTORO_BUILD_DIR="$root/build-asan" "$root/scripts/setup.sh" -DVANTORO_SANITIZE=ON -DVANTORO_BENCHMARKS=OFF
  (cd "$root/build-asan" && \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 600 -L unit)
fi
