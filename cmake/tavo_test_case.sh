#!/bin/sh
# tavo_test_case.sh RESULT PROGRAM ARGS...: one case of a program whose
# cases ran in one process (cmake/tavo_test_cases.py): the output and exit
# status that run kept for it in RESULT.out and RESULT.status, or, when no
# run newer than the program holds it, the case run on its own. A shell
# and not Python: this runs once a case, and must cost less than the
# process start it saves.
result=$1
shift
if [ -f "$result.status" ] && [ "$result.status" -nt "$1" ] && read -r status <"$result.status"; then
  cat "$result.out"
  exit "$status"
fi
exec "$@"
