#!/usr/bin/env bash
# Renders every window of the system offscreen (Qt's offscreen platform, QWidget::grab) into one
# PNG file per window and prints the folder that holds them. The part server's window and the
# clients' windows show a sample parts table made for the purpose in a temporary home, so the
# user's own table and registry are never touched. The clients are drawn first: their renderer
# brings two parts of the sample down to their reorder level, so every window shows low stock.
#
#   scripts/render-windows.sh [FOLDER]     (default: a new folder under ${TMPDIR:-/tmp})
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTORO_BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/setup.sh" >/dev/null
fi
if ! messages=$(cmake --build "$build" --target render_windows render_client_windows partdb 2>&1); then
  echo "$messages" >&2
  exit 1
fi

out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vantoro-windows-XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)

home=$(mktemp -d "${TMPDIR:-/tmp}/vantoro-render-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
machine=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
         XDG_RUNTIME_DIR="$home/runtime" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state"
         QT_QPA_PLATFORM=offscreen)

"${machine[@]}" "$build/bin/partdb" create --sample >/dev/null
# Qt's offscreen platform remarks on what it cannot do (raising windows); only a failure's
# messages are worth showing.
for renderer in render_client_windows render_windows; do
  if ! messages=$("${machine[@]}" "$build/bin/$renderer" "$out" 2>&1 >/dev/null); then
    echo "$messages" >&2
    exit 1
  fi
done
echo "$out"
