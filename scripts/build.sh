#!/usr/bin/env bash
# build.sh DIR [--target NAME]... [--quiet] [cmake options...]: configures
# DIR (Ninja for a new folder, the folder's own generator otherwise) and
# builds everything or the targets named. --quiet prints the build's output
# only when it fails. DIR is taken from the repository root when it is
# relative. Objects go through ccache when it is installed (setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
case $dir in /*) ;; *) dir=$root/$dir ;; esac
targets=()
quiet=false
opts=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=("$2"); shift 2 ;;
    --quiet) quiet=true; shift ;;
    *) opts+=("$1"); shift ;;
  esac
done
target=()
[ ${#targets[@]} -eq 0 ] || target=(--target "${targets[@]}")
generator=()
[ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
# The compiler cache, unless the caller chose a launcher (CMake reads these
# when it first configures a folder). Its folder must be writable: where
# the default is not (a CI user without a home), one under TMPDIR serves.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  cache_dir=$(ccache -k cache_dir 2>/dev/null || true)
  if [ -z "$cache_dir" ] || ! { mkdir -p "$cache_dir" && [ -w "$cache_dir" ]; } 2>/dev/null; then
    export CCACHE_DIR=${TMPDIR:-/tmp}/tavobar-ccache
  fi
fi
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
