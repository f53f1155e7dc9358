#!/usr/bin/env bash
# The system's main job: set up and build everything into build/bin, make sure the part server
# has a parts table (a sample one when there is none), register the part server with COM and
# start it.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the server's window "Part Server" opens and
# this script ends when the window is closed. Without one the server runs in the background on
# Qt's offscreen platform, where clients can reach it all the same; the script says how to stop
# it and where its output goes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTORO_BUILD_DIR:-$root/build}
bin=$build/bin

"$root/scripts/setup.sh"
echo "Built: $(ls "$bin" | tr '\n' ' ')"

if [ ! -x "$bin/vantoro" ]; then
  echo "run.sh: $bin/vantoro was not built; the part server cannot be started" >&2
  exit 1
fi

table=$("$bin/partdb" path)
if [ ! -e "$table" ]; then
  "$bin/partdb" create --sample >/dev/null
  echo "Created the sample parts table $table"
else
  echo "Parts table: $table"
fi

"$bin/vantoro" /regserver
echo "Registered the part server (Vantoro.PartServer) for $bin/vantoro"

if running=$(pgrep -u "$(id -u)" -f "^$bin/vantoro( |\$)"); then
  echo "The part server is already running (process $(echo "$running" | tr '\n' ' '| sed 's/ $//')); it is left as it is."
  exit 0
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the part server; close its window \"Part Server\" to stop it."
  exec "$bin/vantoro"
fi

log=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/vantoro-server.out
nohup "$bin/vantoro" </dev/null >"$log" 2>&1 &
pid=$!
echo "Started the part server without a display (offscreen) as process $pid."
echo "Its messages go to $log. Stop it with: kill $pid"
