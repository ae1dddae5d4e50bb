#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: runs one fuzz target (tests/fuzz) for SECONDS
# (default 60), setting up, building and seeding as needed.
# fuzz.sh --all [SECONDS]: every target, in parallel, SECONDS each (CI).
# fuzz.sh --runs N TARGET [JOBS]: N executions instead of a time (release
#   runs), shared by JOBS processes on one corpus (default 1).
# fuzz.sh --list: the targets.
# A finding prints the reproducer (its base64 and hex dump) and the stack,
# keeps it as build-fuzz/findings/TARGET/crash-*, and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTAVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Quiet unless the build fails, so that CI shows what broke it.
if ! out=$(cmake --build "$build" --target fuzz_all -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" 2>&1); then
  printf '%s\n' "$out"
  exit 1
fi
seeds=$build/fuzz/seeds
if [ ! -d "$seeds" ]; then
  bash tests/fuzz/make_seeds.sh "$build" "$seeds.tmp"
  mv "$seeds.tmp" "$seeds"
fi
mapfile -t all <"$build/fuzz/targets.txt"

runs=""
jobs=1
case "${1:-}" in
  --list) printf '%s\n' "${all[@]}"; exit 0 ;;
  --runs) runs=$2; jobs=${4:-1}; shift 2 ;;
esac
target=${1:?usage: fuzz.sh TARGET|--all [SECONDS] | --runs N TARGET [JOBS] | --list}
seconds=${2:-60}
[ -n "$runs" ] && seconds=0

# Options per target: the input sizes that make sense for the reader.
max_len() {
  case $1 in
    fat) echo 262144 ;;
    tar_extract|tar|lz_decoder|compress_stream) echo 65536 ;;
    intercom) echo 2048 ;;
    standin_head) echo 20480 ;;  # past the head's cap of 16 KiB
    *) echo 4096 ;;
  esac
}

# run NAME: fuzzes NAME into its own corpus; 0 when nothing was found.
run() {
  local name=$1 corpus=$build/fuzz/corpus/$1 findings=$build/findings/$1 log=$build/fuzz/$1.log
  mkdir -p "$corpus" "$findings"
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$(( runs / jobs ))")
  [ "$jobs" -gt 1 ] && limit+=(-jobs="$jobs" -workers="$jobs")
  local seed_dir=$root/$seeds/$name work=$root/$build/fuzz/work-$1
  [ -d "$seed_dir" ] || seed_dir=""
  rm -rf "$work"
  mkdir -p "$work"
  # libFuzzer's own time-out stands for hangs the runtime's device-time
  # budget cannot see (a loop that never enters the kernel).
  set +e
  # (The services live for ever, so LeakSanitizer's report at exit is noise.)
  (cd "$work" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:symbolize=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$root/$build/fuzz/fuzz_$name" "${limit[@]}" \
    -max_len="$(max_len "$name")" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$root/$findings/" "$root/$corpus" $seed_dir) >"$log" 2>&1
  local status=$?
  set -e
  if [ $status -ne 0 ]; then
    echo "FUZZ $name: FINDING (exit $status)"
    # Everything but libFuzzer's progress lines: the firmware log, what the
    # target said, the sanitizer's report and the stack.
    cat "$log" "$work"/fuzz-*.log 2>/dev/null | grep -av '^#[0-9]*[[:space:]]\|^INFO:\|^[[:space:]]*$' | head -150
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "reproducer $f ($(stat -c %s "$f") bytes), base64:"
      base64 -w 76 "$f" | head -200
      echo "hex:"
      od -A x -t x1z -v "$f" | head -64
      echo "replay: $build/fuzz/fuzz_$name $f"
    done
    return 1
  fi
  local done_runs
  local logs=("$log")
  [ "$jobs" -gt 1 ] && logs=("$work"/fuzz-*.log)
  done_runs=$(cat "${logs[@]}" | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  if [ -n "$runs" ]; then
    echo "FUZZ $name: ok, $done_runs executions of $runs in $jobs job(s)"
  else
    echo "FUZZ $name: ok, $done_runs executions in $seconds s"
  fi
  return 0
}

if [ "$target" = "--all" ]; then
  # One a core: a target is one busy thread, and each gets its whole budget.
  jobs_max=$(nproc)
  failed=0
  pids=()
  names=()
  for name in "${all[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 1; done
    run "$name" >"$build/fuzz/$name.summary" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed=$((failed + 1))
    cat "$build/fuzz/${names[$i]}.summary"
  done
  passed=$(( ${#all[@]} - failed ))
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
else
  run "$target"
fi
