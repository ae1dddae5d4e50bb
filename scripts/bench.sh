#!/usr/bin/env bash
# bench.sh [--short] [DIR]: builds and runs every benchmark of DIR (build by
# default): each build/bench_* program found there, in turn, printing its
# figures. --short runs each one's smallest run (TAVO_BENCH_SHORT=1), as CI
# does: it shows that every benchmark still runs, and its figures are printed
# but never judged (a shared machine's times are noise). Fails when a
# benchmark fails.
set -euo pipefail
cd "$(dirname "$0")/.."
short=false
if [ "${1:-}" = "--short" ]; then
  short=true
  shift
fi
dir=${1:-build}
bash scripts/setup.sh
bash scripts/build.sh "$dir" --quiet
# Every program the build put at DIR/bench_*, so that a new benchmark joins
# without an edit here.
benches=()
for f in "$dir"/bench_*; do
  [ -f "$f" ] && [ -x "$f" ] && benches+=("$(basename "$f")")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench: no benchmark in $dir" >&2
  exit 1
fi
guard=3600
$short && export TAVO_BENCH_SHORT=1 && guard=600
failed=()
for name in "${benches[@]}"; do
  echo "== $name"
  start=$(date +%s.%N)
  status=0
  # A guard in host time, far past any benchmark's length: one that hangs
  # fails here instead of holding the whole run.
  timeout --kill-after=10 "$guard" "$dir/$name" </dev/null || status=$?
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "== $name did not end within its guard of $guard s"
    echo "== $name FAILED (exit $status) after $took s"
    failed+=("$name")
  else
    echo "== $name ran in $took s"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: ${#failed[@]} of ${#benches[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench: all ${#benches[@]} ran"
