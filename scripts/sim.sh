#!/usr/bin/env bash
# Sets up the machine, builds (showing the build's progress, nothing when
# there is nothing to build), and runs the simulator with the given options.
# Relative paths among them (--data, --input) are the caller's own: the
# simulator runs in the folder sim.sh was called from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" build --target tavobar-sim --progress
exec "$root/build/tavobar-sim" "$@"
