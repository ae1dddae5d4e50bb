#!/usr/bin/env bash
# Sets up the machine, builds, and runs the simulator with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target tavobar-sim >/dev/null
exec build/tavobar-sim "$@"
