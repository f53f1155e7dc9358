#!/usr/bin/env bash
# The system's main job: set up and build everything into build/bin, make sure the part server
# has a parts table (a sample one when there is none), register the part server with COM, start
# it, and start the admin client (Keldrin) and the stock client (Quorvel) on this machine. Their
# Connect buttons attach both to the one part server object running here.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the windows "Part Server", "Part Admin Client"
# and "Part Stock Client" open and this script ends when all of them are closed. Without one the
# programs run in the background on Qt's offscreen platform, where clients can reach the server
# all the same; the script says how to stop them and where their output goes, and then plays the
# headless demonstration (scripts/demo-headless.sh), which prints where its screenshots are.
#
# The part server is started unless this user's activation service (that of this XDG_RUNTIME_DIR)
# knows one already: a part server object registered in its running object table, where the
# clients' Connect looks first, or a running part server that offers its class object, which a
# part server started by hand does from its start, before any client has made an object. A
# vantoro of another home or runtime directory serves other clients and does not count.
#
# VANTORO_SETUP=0 leaves out the build (scripts/setup.sh) and starts what the build directory
# holds; VANTORO_DEMO=0 leaves out the headless demonstration.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTORO_BUILD_DIR:-$root/build}
bin=$build/bin

if [ "${VANTORO_SETUP:-1}" != 0 ]; then
  "$root/scripts/setup.sh"
fi
echo "Built: $(ls "$bin" | tr '\n' ' ')"

for program in vantoro keldrin quorvel automate; do
  if [ ! -x "$bin/$program" ]; then
    echo "run.sh: $bin/$program was not built; the system cannot be started" >&2
    exit 1
  fi
done

table=$("$bin/partdb" path)
if [ ! -e "$table" ]; then
  "$bin/partdb" create --sample >/dev/null
  echo "Created the sample parts table $table"
else
  echo "Parts table: $table"
fi

"$bin/vantoro" /regserver
echo "Registered the part server (Vantoro.PartServer) for $bin/vantoro"

display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  display=1
fi
logs=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
pids=()
# Starts a program in the background: with a display its window opens, without one it runs
# offscreen with its messages in a file of its own.
start() {
  local program=$1
  if [ "$display" = 1 ]; then
    "$bin/$program" </dev/null &
  else
    nohup "$bin/$program" </dev/null >"$logs/$program.out" 2>&1 &
  fi
  pids+=("$!")
  echo "Started $program as process $!."
}

# Neither question creates an object or starts a server (automate info --running only attaches,
# --served only asks the activation service, and starts none when none runs); any failure means
# there is no part server to attach to.
if "$bin/automate" info --running Vantoro.PartServer >/dev/null 2>&1; then
  echo "A part server object is already registered with COM for this user; the part server is left as it is."
elif "$bin/automate" info --served Vantoro.PartServer >/dev/null 2>&1; then
  echo "A part server is already running for this user and offers its class to COM; the part server is left as it is."
else
  # Started first: the clients connect only when their Connect button is pressed, by then the
  # server offers its class and COM routes their activations to it.
  start vantoro
fi
start keldrin
start quorvel

if [ "$display" = 1 ]; then
  echo "Close the windows to stop them; this script ends when all of them are closed."
  wait "${pids[@]}"
  exit 0
fi

echo "The programs run without a display (offscreen); their messages go to $logs/<program>.out."
echo "Stop them with: kill ${pids[*]}"

# Without a display nobody sees those windows, so the same programs are also shown at work on a
# virtual display, in a home of their own, with screenshots (scripts/demo-headless.sh).
# VANTORO_DEMO=0 leaves it out.
if [ "${VANTORO_DEMO:-1}" != 0 ]; then
  if ! "$root/scripts/demo-headless.sh"; then
    echo "run.sh: the headless demonstration failed (see above); the programs started above run on." >&2
  fi
fi
