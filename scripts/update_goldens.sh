#!/usr/bin/env bash
# update_goldens.sh [DIR] [-j N]: builds DIR (default build), reruns every
# test program that compares with golden files (tests/support/golden.h)
# with TAVO_UPDATE_GOLDEN=1, which writes each golden that differs anew
# (those tests fail, saying so), and lists the golden files that changed.
# Look at the changes (git diff) before committing them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
jobs=4
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    *) dir=$1; shift ;;
  esac
done
bash scripts/build.sh "$dir" --quiet
# The golden tests: the suites of the programs that carry the helper's variable.
regex=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, re, sys
programs = {}
def golden(path):
    if path not in programs:
        try:
            programs[path] = b"TAVO_UPDATE_GOLDEN" in open(path, "rb").read()
        except OSError:
            programs[path] = False
    return programs[path]
# A case run in one process with its program names the program after "--".
suites = sorted({t["name"].split(".")[0] for t in json.load(sys.stdin)["tests"]
                 if any(golden(c) for c in t.get("command") or [])})
print("^(" + "|".join(re.escape(s) for s in suites) + ")\\." if suites else "")
')
if [ -z "$regex" ]; then
  echo "update_goldens: no golden tests in $dir" >&2
  exit 1
fi
TAVO_UPDATE_GOLDEN=1 ctest --test-dir "$dir" -j "$jobs" -R "$regex" --output-on-failure >"$dir/update_goldens.log" 2>&1 || true
grep -h 'wrote the golden' "$dir/update_goldens.log" | sed 's/^.*wrote the golden /wrote /; s/ anew:.*$//' | sort -u || true
failed=$(grep -c '^[[:space:]]*[0-9]* - .* (Failed)' "$dir/update_goldens.log" || true)
echo "update_goldens: $failed test(s) failed (those that wrote goldens, and any other failure: $dir/update_goldens.log)"
goldens=(':(glob)tests/**/golden/**')
git status --short -- "${goldens[@]}"
git diff --stat -- "${goldens[@]}"
