#!/usr/bin/env bash
# Sets up the machine, builds (showing the build's progress, nothing when
# there is nothing to build), and runs the simulator with the given options.
# Each step says what it does in one line on standard error (standard output
# may be the console's); the package check is skipped while setup.sh and the
# browser driver's lock file are those of its last success, and the
# configure step while the build folder's configuration stands (build.sh).
# Relative paths among them (--data, --input) are the caller's own: the
# simulator runs in the folder sim.sh was called from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stamp=$root/build/.tavobar-setup-done
setup_key=$(cat "$root/scripts/setup.sh" "$root/tests/browser/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$setup_key" ] || [ ! -x "$root/build/tavobar-sim" ]; then
  echo "sim.sh: checking the machine's packages (scripts/setup.sh)" >&2
  bash "$root/scripts/setup.sh"
  mkdir -p "$root/build"
  echo "$setup_key" >"$stamp"
fi
bash "$root/scripts/build.sh" build --target tavobar-sim --progress --say sim.sh
echo "sim.sh: starting build/tavobar-sim $*" >&2
exec "$root/build/tavobar-sim" "$@"
