#!/usr/bin/env bash
# The system's main job: set up and build everything into build/bin.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
echo "Built: $(ls "$root/build/bin" | tr '\n' ' ')"
