#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts a desktop entry and a scalable hicolor icon in
# place for each of the four programs with windows; each entry starts an installed program and
# names an installed icon, and each icon is well-formed SVG.
set -uo pipefail
build=${VANTORO_BUILD_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-desktop-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
  cat "$work/log"
  exit 1
fi
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
for program in keldrin quorvel vantoro oskarn; do
  entry=$prefix/share/applications/vantoro-$program.desktop
  icon=$prefix/share/icons/hicolor/scalable/apps/vantoro-$program.svg
  [ -f "$entry" ] || { fail "$program: no desktop entry"; continue; }
  [ "$(sed -n 1p "$entry")" = "[Desktop Entry]" ] || fail "$program: the entry does not start with its group"
  grep -qx "Type=Application" "$entry" || fail "$program: no Type=Application"
  exec=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$prefix/bin/${exec%% *}" ] || fail "$program: Exec=$exec is no installed program"
  [ "$(sed -n 's/^Icon=//p' "$entry")" = "vantoro-$program" ] || fail "$program: the entry names another icon"
  [ -f "$icon" ] || { fail "$program: no icon"; continue; }
  python3 -c 'import sys, xml.etree.ElementTree as e; r = e.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' "$icon" ||
    fail "$program: the icon is no SVG document"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "$program: desktop-file-validate refuses the entry"
  fi
  echo "ok   $program"
done
exit $((failures > 0))
