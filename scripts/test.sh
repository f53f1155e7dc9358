#!/usr/bin/env bash
# Sets up, builds and runs every test; then builds the unit tests again with the address and
# undefined-behaviour sanitizers and runs them there too (VANTORO_SKIP_SANITIZE=1 leaves that
# second pass out). Prints the wall time of each stage, so a change can see what it costs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

stages=()
stage_start=0
begin() { stage=$1; stage_start=$SECONDS; }
end() { stages+=("$stage $((SECONDS - stage_start)) s"); echo "stage time: $stage $((SECONDS - stage_start)) s"; }
summary() {
  local status=$?
  [ "$status" -ne 0 ] && [ -n "${stage:-}" ] && stages+=("$stage failed after $((SECONDS - stage_start)) s")
  [ ${#stages[@]} -gt 0 ] && printf 'stage times (%s cores): %s; total %d s\n' "$jobs" \
    "$(IFS=';'; echo "${stages[*]}" | sed 's/;/, /g')" "$SECONDS"
  exit "$status"
}
trap summary EXIT

begin set-up
"$root/scripts/setup.sh" --packages-only
end

begin build
"$root/scripts/setup.sh"
end

begin tests
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
end

if [ "${VANTORO_SKIP_SANITIZE:-0}" != 1 ]; then
  # Only what the unit tests run is built here, at -O1: the sanitizers find the same faults, and
  # the programs and process tests already ran above.
  begin "sanitizer build"
  VANTORO_BUILD_DIR="$root/build-asan" "$root/scripts/setup.sh" --target unit_tests \
    -DVANTORO_SANITIZE=ON -DVANTORO_BENCHMARKS=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  end
  begin "sanitizer tests"
  (cd "$root/build-asan" && \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 600 -L unit)
  end
fi
stage=""
