#!/usr/bin/env bash
# Every program and tool answers --help with its usage on standard output and exit status 0,
# touches nothing (its home stays empty: no registry, no table, no activation service), and the
# text is the one docs/usage.md shows.
set -uo pipefail
src=${VANTORO_SOURCE_DIR:?}
bin=${VANTORO_BUILD_DIR:?}/bin
usage_doc=$src/docs/usage.md

home=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-help-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
failures=0

commands=(
  "$bin/vantoro --help" "$bin/vantoro -h" "$bin/oskarn --help" "$bin/oskarn -?"
  "$bin/keldrin --help" "$bin/quorvel --help"
  "$bin/vantoro-activation --help" "$src/packaging/vantoro-register --help"
  "$bin/vantoro-remote --help" "$bin/automate --help" "$bin/automate watch --help"
  "$bin/automate session --help" "$bin/automate info --help" "$bin/automate list --help" "$bin/comreg --help"
  "$bin/partdb --help" "$bin/tlbc --help" "$bin/typelib --help" "$bin/render_windows --help"
)
for command in "${commands[@]}"; do
  read -r -a argv <<<"$command"
  name=$(basename "${argv[0]}")
  if [ ! -x "${argv[0]}" ]; then
    echo "FAIL $command: ${argv[0]} was not built"
    failures=$((failures + 1))
    continue
  fi
  rm -rf "$home" && mkdir -m 700 "$home"
  # No display: a program that ignored --help would try to start for real and is ended by timeout.
  output=$(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
           QT_QPA_PLATFORM=offscreen timeout 10 "${argv[@]}" 2>"$home.err")
  status=$?
  errors=$(cat "$home.err"; rm -f "$home.err")
  why=""
  if [ "$status" -ne 0 ]; then
    why="exit status $status (expected 0)"
  elif [ -z "$output" ] || ! grep -qi "usage" <<<"$output"; then
    why="no usage text on standard output"
  elif [ -n "$(ls -A "$home")" ]; then
    why="it created files in its home: $(cd "$home" && find . | tr '\n' ' ')"
  else
    # docs/usage.md quotes the output of "NAME [SUBCOMMAND] --help" after a "$ " line.
    if [ "${argv[-1]}" = --help ] && ! /usr/bin/python3 - "$usage_doc" "$name ${argv[*]:1}" "$output" <<'PY'
import sys
doc, command, output = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(doc, encoding="utf-8").read()
sys.exit(0 if ("$ " + command + "\n" + output + "\n```") in text else 1)
PY
    then
      why="docs/usage.md does not show this output under \"\$ $name ${argv[*]:1}\""
    fi
  fi
  if [ -n "$why" ]; then
    echo "FAIL $command: $why"
    [ -n "$errors" ] && echo "  standard error: $errors"
    failures=$((failures + 1))
  else
    echo "ok   $command"
  fi
done
[ "$failures" -eq 0 ]
