#!/usr/bin/env bash
# The system at work on a machine without a display: the real programs run on an X virtual
# framebuffer (Xvfb) and a short scenario is played on their windows with synthetic keystrokes
# and clicks (xdotool), as a user would:
#
#   1. Keldrin ("Part Admin Client") connects; COM starts Vantoro, whose window "Part Server"
#      shows the table;
#   2. Quorvel ("Part Stock Client") connects to the same server;
#   3. the admin client inserts the part DEMO-1 through Edit, Insert Part...; every window shows it;
#   4. the stock client relieves 3 of DEMO-1 through Edit, Use Part...; every window shows 7;
#   5. the stock client asks for 50 of DEMO-1, and the server's refusal is shown in a message box;
#   6. both clients exit, and the part server, started by COM, ends with its last client.
#
# A screenshot of the whole screen is saved after each step; the script prints their folder.
# Everything runs in a temporary home with a sample parts table and a registry of its own, so
# the user's own table, registry and running programs are never touched.
#
#   scripts/demo-headless.sh [FOLDER]    (default: a new folder under ${TMPDIR:-/tmp})
#
# The X tools it needs (xvfb, xdotool, x11-apps for xwd, netpbm) are installed when missing,
# through sudo when not root. Exit status 0 when every step was seen to happen; 1 otherwise,
# with the step that failed on standard error (the screenshots taken so far are kept).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTORO_BUILD_DIR:-$root/build}
bin=$build/bin

fail() {
  echo "demo-headless.sh: $*" >&2
  exit 1
}

for program in vantoro keldrin quorvel partdb automate vantoro-activation; do
  [ -x "$bin/$program" ] || fail "$bin/$program was not built; run scripts/setup.sh first"
done

# The X tools, installed from Debian packages when missing.
declare -A tool_package=([Xvfb]=xvfb [xdotool]=xdotool [xwd]=x11-apps [xwdtopnm]=netpbm [pnmtopng]=netpbm)
missing=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${tool_package[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vantoro-demo-XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)

home=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-demo-home-XXXXXX")
mkdir -m 700 "$home/runtime"
machine=(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
         HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
         XDG_RUNTIME_DIR="$home/runtime" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state")

xvfb_pid=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${machine[@]}" "$bin/vantoro-activation" --stop >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# The screen holds the three main windows side by side. The display number is drawn at random
# from a high range: taking the lowest free one races with other X servers starting or killed at
# the same moment (a killed server's stale lock can be taken over by two at once). Xvfb writes the
# number to the descriptor named by -displayfd once it accepts clients; a number that is taken
# makes it end at once, and another is drawn.
for _ in $(seq 8); do
  : >"$home/display"
  Xvfb ":$((200 + RANDOM % 29800))" -displayfd 5 -screen 0 1300x720x24 -nolisten tcp \
    5>"$home/display" >"$home/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$home/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$home/display" ] && break
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -s "$home/display" ] || fail "Xvfb did not start: $(cat "$home/xvfb.log")"
display=:$(tr -d '[:space:]' <"$home/display")
machine+=(DISPLAY="$display" QT_QPA_PLATFORM=xcb)
x() { DISPLAY="$display" "$@"; }

# The id of the visible window titled exactly TITLE, waiting up to 20 s for it.
window() {
  local id
  for _ in $(seq 100); do
    id=$(x xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
# Waits up to 20 s until no visible window is titled TITLE.
gone() {
  for _ in $(seq 100); do
    x xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}
# Gives window ID the keyboard focus and presses the keys that follow.
keys() {
  local id=$1
  shift
  x xdotool windowfocus --sync "$id"
  for key in "$@"; do
    x xdotool key "$key"
    sleep 0.2
  done
}
type_text() { x xdotool type --delay 30 "$1"; }
shots=0
shot() {
  shots=$((shots + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$out" "$shots" "$1")
  sleep 0.5  # lets every window repaint after the last event
  x xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$file" 2>/dev/null || fail "cannot write $file"
  echo "  $file"
}
# The on-hand quantity of PARTNO as the part server reports it, through automate.
on_hand() {
  "${machine[@]}" "$bin/automate" --running Vantoro.PartServer GetPart "\"$1\"" '[3]' 2>/dev/null | tr -d '[] \n'
}
# Waits up to 10 s until the server reports QUANTITY on hand for PARTNO.
expect_on_hand() {
  local now=""
  for _ in $(seq 50); do
    now=$(on_hand "$1")
    [ "$now" = "$2" ] && return 0
    sleep 0.2
  done
  fail "$1 should have $2 on hand, the part server says '${now}'"
}

"${machine[@]}" "$bin/partdb" create --sample >/dev/null
"${machine[@]}" "$bin/vantoro" /regserver >/dev/null
echo "Headless demonstration on the virtual display $display (screenshots in $out):"

"${machine[@]}" "$bin/keldrin" >"$home/keldrin.out" 2>&1 &
pids+=($!)
"${machine[@]}" "$bin/quorvel" >"$home/quorvel.out" 2>&1 &
pids+=($!)
admin=$(window "Part Admin Client") || fail "the admin client's window did not appear: $(cat "$home/keldrin.out")"
stock=$(window "Part Stock Client") || fail "the stock client's window did not appear: $(cat "$home/quorvel.out")"
x xdotool windowmove "$admin" 10 10
x xdotool windowmove "$stock" 425 10

# 1. The admin client connects (Alt+C is its "&Connect" button); COM starts the part server.
keys "$admin" alt+c
server=$(window "Part Server") || fail "the part server's window did not appear after Connect"
pids+=("$(x xdotool getwindowpid "$server" 2>/dev/null || true)")
x xdotool windowmove "$server" 840 10
expect_on_hand BLT-M6-20 1200
shot admin-connected

# 2. The stock client connects to the same part server.
keys "$stock" alt+c
shot both-connected

# 3. Edit, Insert Part... in the admin client; the dialog's edits in tab order, then OK.
keys "$admin" alt+e i
dialog=$(window "Part Properties") || fail "the Part Properties dialog did not open"
x xdotool windowfocus --sync "$dialog"
type_text DEMO-1
keys "$dialog" Tab
type_text "Demonstration part"
keys "$dialog" Tab
type_text 4.5
keys "$dialog" Tab
type_text 10
keys "$dialog" Tab
type_text 2
shot insert-part-dialog
keys "$dialog" Return
gone "Part Properties" || fail "the Part Properties dialog did not close"
expect_on_hand DEMO-1 10
shot part-inserted

# 4. The stock client finds DEMO-1 with its filter (Ctrl+F), selects the one row left (below the
# menu, the filter bar and the headings row), and relieves 3 of it through Edit, Use Part...
keys "$stock" ctrl+f
type_text DEMO-1
x xdotool mousemove --window "$stock" 60 $((32 + 26 + 18)) click 1
keys "$stock" alt+e u
prompt=$(window "Use Part") || fail "the Use Part prompt did not open"
x xdotool windowfocus --sync "$prompt"
type_text 3
shot use-part-prompt
keys "$prompt" Return
gone "Use Part" || fail "the Use Part prompt did not close"
expect_on_hand DEMO-1 7
shot stock-used

# 5. Asking for more than is on hand: the server refuses, the stock client shows its message in
# a message box titled with the program's name.
keys "$stock" alt+e u
prompt=$(window "Use Part") || fail "the Use Part prompt did not open a second time"
x xdotool windowfocus --sync "$prompt"
type_text 50
keys "$prompt" Return
refusal=$(window "Quorvel") || fail "the refusal was not shown"
shot refusal
keys "$refusal" Return
gone "Quorvel" || fail "the refusal's message box did not close"
expect_on_hand DEMO-1 7

# 6. Both clients exit through File, Exit; the part server, started by COM, ends with them.
keys "$admin" alt+f x
keys "$stock" alt+f x
gone "Part Admin Client" || fail "the admin client did not end after File, Exit"
gone "Part Stock Client" || fail "the stock client did not end after File, Exit"
gone "Part Server" || fail "the part server did not end after its last client"
echo "Done: both clients connected, DEMO-1 was inserted, 3 were used, 50 were refused."
echo "Screenshots: $out"
