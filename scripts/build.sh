#!/usr/bin/env bash
# build.sh DIR [--target NAME] [--quiet] [cmake options...]: configures DIR
# (Ninja for a new folder, the folder's own generator otherwise) and builds
# everything or the one target. --quiet prints the build's output only when
# it fails. DIR is taken from the repository root when it is relative.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
case $dir in /*) ;; *) dir=$root/$dir ;; esac
target=()
quiet=false
opts=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) target=(--target "$2"); shift 2 ;;
    --quiet) quiet=true; shift ;;
    *) opts+=("$1"); shift ;;
  esac
done
generator=()
[ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if $quiet; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { cmake -S "$root" -B "$dir" "${generator[@]}" "${opts[@]}" && cmake --build "$dir" -j"$jobs" "${target[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build failed in $dir" >&2
    exit 1
  fi
else
  cmake -S "$root" -B "$dir" "${generator[@]}" "${opts[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" "${target[@]}"
fi
