#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts the programs, vantoro-register and the user
# units in place, and a new user (an empty home) can activate both servers by ProgID after the
# units' registration step, before either server ever ran.
set -uo pipefail
build=${VANTORO_BUILD_DIR:?}

work=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-install-XXXXXX")
prefix=$work/prefix
home=$work/home
mkdir -p "$home" && mkdir -m 700 "$home/runtime"
user=(env -u DISPLAY -u WAYLAND_DISPLAY -u VANTORO_ACTIVATION_PROGRAM
      HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
      XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen)
cleanup() {
  "${user[@]}" "$prefix/bin/vantoro-activation" --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    sed 's/^/  /' "$work/out"
    failures=$((failures + 1))
  fi
}
refuses() {  # refuses DESCRIPTION COMMAND...: the command must fail
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "FAIL $what (it succeeded)"
    failures=$((failures + 1))
  else
    echo "ok   $what"
  fi
}

check "cmake --install into a temporary prefix" cmake --install "$build" --prefix "$prefix"
for program in vantoro keldrin quorvel oskarn vantoro-activation vantoro-register automate comreg \
               partdb tlbc typelib vantoro-remote; do
  check "bin/$program is installed and executable" test -x "$prefix/bin/$program"
done
# A prefix of its own (not /usr) takes the user units where systemd looks under it.
units=$prefix/share/systemd/user
check "the activation unit runs the installed service" \
  grep -qx "ExecStart=$prefix/bin/vantoro-activation --foreground" "$units/vantoro-activation.service"
check "the activation unit registers the installed servers first" \
  grep -qx "ExecStartPre=-$prefix/bin/vantoro-register" "$units/vantoro-activation.service"
check "the registration unit runs vantoro-register" \
  grep -qx "ExecStart=$prefix/bin/vantoro-register" "$units/vantoro-register.service"
check "the registration unit is enabled for every user" \
  test "$(readlink "$units/default.target.wants/vantoro-register.service")" = ../vantoro-register.service
check "the documentation is installed" test -f "$prefix/share/doc/Vantoro/usage.md"

# A new user: nothing is registered until the registration step of the units has run.
refuses "before registration Oskarn.SimpleOskarn is unknown" \
  "${user[@]}" "$prefix/bin/automate" Oskarn.SimpleOskarn AreYouThere
check "vantoro-register registers the installed servers" "${user[@]}" "$prefix/bin/vantoro-register"
check "the part server's LocalServer32 is the installed program" \
  test "$("${user[@]}" "$prefix/bin/comreg" query 'CLSID\{046CB035-4824-11D3-B83F-0040F67455FE}\LocalServer32')" = "$prefix/bin/vantoro"
check "Oskarn.SimpleOskarn is activated by ProgID and answers true" \
  bash -c '[ "$("$@")" = true ]' _ "${user[@]}" timeout 60 "$prefix/bin/automate" Oskarn.SimpleOskarn AreYouThere
check "the sample table is made" "${user[@]}" "$prefix/bin/partdb" create --sample
check "Vantoro.PartServer is activated by ProgID and serves the table" \
  bash -c '"$@" | grep -q "\"NUT-M6\""' _ "${user[@]}" timeout 60 "$prefix/bin/automate" Vantoro.PartServer GetAll '[0]'

# A registration that points at a program that exists is left alone; one whose program is gone
# is written again.
"${user[@]}" "$prefix/bin/comreg" set 'CLSID\{682C7F23-28C9-11D3-B802-0040F67455FE}\LocalServer32' /bin/true
check "a registration of another existing program is kept" \
  bash -c '"$@" | grep -q "oskarn is registered already (/bin/true)"' _ "${user[@]}" "$prefix/bin/vantoro-register"
"${user[@]}" "$prefix/bin/comreg" set 'CLSID\{682C7F23-28C9-11D3-B802-0040F67455FE}\LocalServer32' "$work/gone/oskarn"
check "a registration of a program that is gone is replaced" \
  bash -c '"$@" | grep -q "registered .*/bin/oskarn"' _ "${user[@]}" "$prefix/bin/vantoro-register"
check "--unregister removes the registration" "${user[@]}" "$prefix/bin/vantoro-register" --unregister
refuses "after --unregister Vantoro.PartServer is unknown" \
  "${user[@]}" "$prefix/bin/comreg" query 'Vantoro.PartServer\Clsid'

[ "$failures" -eq 0 ]
