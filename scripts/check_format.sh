#!/usr/bin/env bash
# check_format.sh [--fix]: every C and C++ file git tracks follows the
# committed .clang-format (Debian 12's clang-format 14); --fix rewrites the
# ones that do not. Tables laid out by hand sit between
# "// clang-format off" and "// clang-format on".
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || bash scripts/setup.sh
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.inc' ':!:tests/browser/**')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 32 clang-format -i
  exit 0
fi
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 32 clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*-Wclang-format-violations.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "check_format: files that do not follow .clang-format (scripts/check_format.sh --fix rewrites them):" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files follow .clang-format"
