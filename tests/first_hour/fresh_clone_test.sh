#!/usr/bin/env bash
# The README's two set-up commands, scripts/run.sh and scripts/test.sh, in a fresh clone of the
# repository under a temporary home without a display, as a new user runs them.
#
# The clone holds the committed tree with the working tree's uncommitted changes laid over it
# (what the next commit will hold); VANTORO_FIRST_HOUR_COMMITTED=1 tests the committed tree
# alone. Inside, scripts/test.sh runs with VANTORO_SKIP_FIRST_HOUR=1, so this test skips itself
# there (exit code 77) instead of recursing.
set -uo pipefail
if [ "${VANTORO_SKIP_FIRST_HOUR:-0}" = 1 ]; then
  echo "skipped: VANTORO_SKIP_FIRST_HOUR=1 (this run is itself inside the first-hour test)"
  exit 77
fi
src=${VANTORO_SOURCE_DIR:?}
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: $src is not a git working tree, so there is nothing to clone"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-first-hour-XXXXXX")
clone=$work/clone
home=$work/home
mkdir -p "$home" && mkdir -m 700 "$home/runtime"
# The clone's builds share the containing build's compiler cache, so they recompile only what
# the clone changes instead of the whole tree.
cache_dir=$(ccache -k cache_dir 2>/dev/null || true)
user=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u VANTORO_BUILD_DIR
      -u VANTORO_SOURCE_DIR -u VANTORO_ACTIVATION_PROGRAM -u XDG_CONFIG_HOME -u XDG_DATA_HOME
      -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$home" XDG_RUNTIME_DIR="$home/runtime"
      ${cache_dir:+CCACHE_DIR="$cache_dir"})
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -x "$clone/build/bin/vantoro-activation" ] &&
    "${user[@]}" "$clone/build/bin/vantoro-activation" --stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*"
  exit 1
}

git clone --quiet --no-hardlinks "$src" "$clone" || fail "git clone $src"
if [ "${VANTORO_FIRST_HOUR_COMMITTED:-0}" != 1 ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$src" && xargs -0 -r cp --parents -P -t "$clone" 2>/dev/null)
  (cd "$src" && git ls-files -z --deleted) | (cd "$clone" && xargs -0 -r rm -f)
fi
echo "ok   cloned into $clone"

# 1. scripts/run.sh: build, sample table, registration, the programs started offscreen, and the
# headless demonstration with its screenshots.
(cd "$clone" && "${user[@]}" timeout 5400 scripts/run.sh) >"$work/run.out" 2>&1
status=$?
# The programs it leaves running are named in its "Stop them with: kill PID..." line.
read -r -a started <<<"$(sed -n 's/^Stop them with: kill //p' "$work/run.out" | tail -n1)"
if [ "$status" -ne 0 ]; then
  tail -n 40 "$work/run.out"
  fail "scripts/run.sh ended with status $status"
fi
grep -q "Registered the part server" "$work/run.out" || fail "scripts/run.sh did not register the part server"
[ ${#started[@]} -gt 0 ] || { tail -n 40 "$work/run.out"; fail "scripts/run.sh did not say how to stop what it started"; }
for pid in "${started[@]}"; do
  kill -0 "$pid" 2>/dev/null || fail "process $pid that scripts/run.sh started is not running"
done
[ -e "$home/.local/share/vantoro/data/Parts.dbf" ] || fail "scripts/run.sh made no parts table in the new home"
shots=$(sed -n 's/^Screenshots: //p' "$work/run.out" | tail -n1)
if [ -z "$shots" ] || [ "$(ls "$shots"/*.png 2>/dev/null | wc -l)" -lt 7 ]; then
  tail -n 40 "$work/run.out"
  fail "the headless demonstration did not save its screenshots"
fi
echo "ok   scripts/run.sh: programs $(echo "${started[*]}") running, screenshots in $shots"
rm -rf "$shots"
for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
started=()

# 2. scripts/test.sh: every test.
# The sanitizer half of the command is left to the run that contains this test (CI runs the whole
# command), so the clone's run builds once instead of twice.
(cd "$clone" && "${user[@]}" VANTORO_SKIP_FIRST_HOUR=1 VANTORO_SKIP_SANITIZE=1 timeout 7200 scripts/test.sh) >"$work/test.out" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  grep -E "tests passed|Failed|\*\*\*" "$work/test.out" | tail -n 40
  tail -n 20 "$work/test.out"
  fail "scripts/test.sh ended with status $status"
fi
grep -E "tests passed" "$work/test.out" | sed 's/^/ok   scripts\/test.sh: /'
echo "ok   the README's two commands work in a fresh clone"
