#!/usr/bin/env bash
# The version's build settings are read at every build: a new commit shows
# without configuring again, and an unchanged tree leaves the header alone
# (so nothing rebuilds).
set -euo pipefail
script="$(cd "$(dirname "$0")/../../../.." && pwd)/core_libs/lib/version/version_build.cmake"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$work" init -q -b trunk
commit() { git -C "$work" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$1"; }
generate() { cmake -DSOURCE_DIR="$work" -DOUTPUT="$work/version_build.h" -P "$script"; }
fail() { echo "FAIL: $*"; cat "$work/version_build.h"; exit 1; }

commit one
generate
first=$(git -C "$work" rev-parse --short HEAD)
grep -q "#define TAVO_GIT_HASH \"$first\"" "$work/version_build.h" || fail "first commit $first missing"
grep -q '#define TAVO_GIT_BRANCH "trunk"' "$work/version_build.h" || fail "branch missing"
grep -qE '#define TAVO_BUILD_DATE "[0-9]{4}-[0-9]{2}-[0-9]{2}"' "$work/version_build.h" || fail "date missing"

touch -d '2000-01-01' "$work/version_build.h"
generate
[ "$(stat -c %Y "$work/version_build.h")" = "$(date -d '2000-01-01' +%s)" ] || fail "rewritten without a change"

commit two
generate
second=$(git -C "$work" rev-parse --short HEAD)
grep -q "#define TAVO_GIT_HASH \"$second\"" "$work/version_build.h" || fail "second commit $second missing"
