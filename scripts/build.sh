#!/usr/bin/env bash
# build.sh DIR [--target NAME]... [--quiet|--progress] [--say NAME] [--sanitized] [cmake options...]:
# configures DIR (Ninja for a new folder, the folder's own generator
# otherwise; not again while the folder was configured with the same
# options, as the build itself configures anew when a CMakeLists.txt
# changed) and builds everything or the targets named. --say NAME: one line
# on standard error before each step that runs ("NAME: configuring ...",
# "NAME: building ..."). --quiet prints the
# build's output only when it fails. --progress prints nothing when there is
# nothing to build, else the build's progress (Ninja's status line, on one
# line on a terminal) on standard output when that is a terminal, on
# standard error otherwise (standard output may be a console's).
# --sanitized: the address and undefined-behaviour sanitizers at -O1 with
# line tables, as the suite is built (scripts/test.sh). DIR is taken from the
# repository root when it is relative. Objects go through ccache when it is installed (setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
case $dir in /*) ;; *) dir=$root/$dir ;; esac
targets=()
quiet=false
progress=false
say=""
opts=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=("$2"); shift 2 ;;
    --quiet) quiet=true; shift ;;
    --progress) progress=true; shift ;;
    --say) say=$2; shift 2 ;;
    --sanitized)
      opts+=(-DTAVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
      shift ;;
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
# Standard error as the caller gave it: the steps' own output may go to a log.
exec 3>&2
tell() { [ -z "$say" ] || echo "$say: $*" >&3; }
# The options of the folder's last configure that succeeded.
configured=$dir/.tavobar-configured
options_key=$(printf '%s\n' "${opts[@]}" | sha256sum | cut -d' ' -f1)
needs_configure() { [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$configured" 2>/dev/null)" != "$options_key" ]; }
configure() {
  needs_configure || return 0
  tell "configuring ${dir#"$root"/}/ (CMake)"
  rm -f "$configured"
  cmake -S "$root" -B "$dir" "${generator[@]}" "${opts[@]}" && echo "$options_key" >"$configured"
}
if $quiet; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { configure && cmake --build "$dir" -j"$jobs" "${target[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build failed in $dir" >&2
    exit 1
  fi
elif $progress; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! configure >"$log" 2>&1; then
    cat "$log" >&2
    echo "configuring failed in $dir" >&2
    exit 1
  fi
  # The progress goes where a person sees it; on a terminal each status line
  # replaces the one before. The steps that run at every build (the check of
  # the globbed folders, the version from git) are not progress, nor is
  # Ninja's word that there was nothing to do.
  out=1
  [ -t 1 ] || out=2
  cols=0
  if [ -t "$out" ]; then
    cols=$(stty size <&"$out" 2>/dev/null | cut -d' ' -f2) || true
    [ "${cols:-0}" -gt 0 ] 2>/dev/null || cols=80
  fi
  shown=false
  started=false
  status=0
  cmake --build "$dir" -j"$jobs" "${target[@]}" 2>&1 | {
    while IFS= read -r line; do
      case $line in
        'ninja: no work to do.' | '['*'] Re-checking globbed directories'* | '['*'] Reading the version from git'*) ;;
        '['[0-9]*'/'[0-9]*'] '*)
          $started || tell "building ${targets[*]:-everything} in ${dir#"$root"/}/"
          started=true
          if [ "$cols" -gt 0 ]; then
            printf '\r\033[K%s' "${line:0:$((cols - 1))}" >&"$out"
          else
            printf '%s\n' "$line" >&"$out"
          fi
          shown=true ;;
        *)
          if $shown && [ "$cols" -gt 0 ]; then printf '\n' >&"$out"; fi
          shown=false
          printf '%s\n' "$line" >&"$out" ;;
      esac
    done
    if $shown && [ "$cols" -gt 0 ]; then printf '\n' >&"$out"; fi
  } || status=$?
  [ "$status" -eq 0 ] || { echo "build failed in $dir" >&2; exit 1; }
else
  configure >/dev/null
  cmake --build "$dir" -j"$jobs" "${target[@]}"
fi
