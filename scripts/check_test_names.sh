#!/usr/bin/env bash
# check_test_names.sh [DIR]: every CTest name of the tree DIR (build by
# default) is made of letters, digits, '_', '.' and '/' only: a
# parameterised test is named by its suite's name generator, never by its
# value's bytes (which hold pointers and change from build to build).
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
echo "check_test_names: $count test names are readable"
