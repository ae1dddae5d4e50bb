#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test with CTest, under the
# address and undefined-behaviour sanitizers (build-asan): one tree serves
# the suite and the sanitizers' check of it.
# test.sh --plain: the same suite in the plain tree (build), optimised as the
#   simulator is built.
# test.sh --tsan: the race checker (build-tsan) over the kernel, core, hal
#   and link tests, building only those.
# -j N / --jobs N: CTest runs N tests at a time (default: the processors),
#   and up to two long real-time runs of label soak beside them (CTest's
#   -j 4N+2: a test takes four slots, a soak test one; cmake/tavo.cmake).
# The suite's wall time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
mode=
while [ $# -gt 0 ]; do
  case $1 in
    -j | --jobs) [ $# -ge 2 ] || { echo "test.sh: $1 needs a count" >&2; exit 2; }; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --plain | --tsan) mode=$1; shift ;;
    *) echo "usage: test.sh [--plain|--tsan] [-j N|--jobs N]" >&2; exit 2 ;;
  esac
done
case $jobs in '' | *[!0-9]* | 0) echo "test.sh: the job count must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
bash scripts/setup.sh
dir=build-asan
opts=(--sanitized)
labels=()
if [ "$mode" = "--plain" ]; then
  dir=build
  opts=()
elif [ "$mode" = "--tsan" ]; then
  # Races and lock order in the kernel, the core, the hardware layer and the link.
  dir=build-tsan
  opts=("-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
  tsan_labels=(kernel core hal connectivity)
  labels=(-L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$")
  # Only those labels' test programs (and what they run) are built.
  for label in "${tsan_labels[@]}"; do opts+=(--target "tests_$label"); done
  # The kernel takes a stack overflow's fault and a stalled task's tick in a
  # signal handler on purpose: the device takes both as exceptions. Threads
  # of a test's last run end after it and are joined by the next run only.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:report_thread_leaks=0
  # Each case in a process of its own here, also for the programs that
  # run theirs in one (tavo_test's ONE_PROCESS): a case's threads that end
  # after it would meet the next case's in the race checker's view.
  export TAVO_TEST_PROCESS_PER_CASE=1
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
bash scripts/build.sh "$dir" "${opts[@]}"
start=$(date +%s)
status=0
ctest --test-dir "$dir" --output-on-failure -j"$(( 4 * jobs + 2 ))" "${labels[@]}" || status=$?
echo "test.sh: the suite in $dir took $(( $(date +%s) - start )) s of wall time at -j$jobs"
exit "$status"
