#!/usr/bin/env bash
# check_test_names.sh [DIR]: every CTest name of the tree DIR (build by
# default) is made of letters, digits, '_', '.' and '/' only: a
# parameterised test is named by its suite's name generator, never by its
# value's bytes (which hold pointers and change from build to build); and
# each takes CTest's slots as cmake/tavo.cmake gives them (four, one for
# the soak label), without which scripts/test.sh would run more tests at a
# time than it says.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
names=$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(printf '%s\n' "$names" | grep -c .)
if [ "$count" -eq 0 ]; then
  echo "check_test_names: no tests in $dir" >&2
  exit 1
fi
bad=$(printf '%s\n' "$names" | grep -v '^[A-Za-z0-9_./]*$' || true)
if [ -n "$bad" ]; then
  echo "check_test_names: names that are not made of letters, digits, '_', '.' and '/' (give the suite a name generator):" >&2
  printf '%s\n' "$bad" | head -20 >&2
  exit 1
fi
unslotted=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    p = {q["name"]: q["value"] for q in t.get("properties", [])}
    want = 1 if "soak" in p.get("LABELS", []) else 4
    if p.get("PROCESSORS", 1) != want:
        print(t["name"], "takes", p.get("PROCESSORS", 1), "slots, not", want)
')
if [ -n "$unslotted" ]; then
  echo "check_test_names: tests without their slots (PROCESSORS \${TAVO_TEST_SLOTS}, cmake/tavo.cmake):" >&2
  head -20 <<<"$unslotted" >&2
  exit 1
fi
echo "check_test_names: $count test names are readable, each with its slots"
