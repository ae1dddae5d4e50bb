#!/usr/bin/env bash
# check_layers.sh [BUILD_DIR | --deps FILE]: fails when a firmware object
# depends on the host platform (targets/host) or on the kernel (lib/kernel),
# other than through the two seams: the hardware modules
# (targets/t52/kova_hal) may use both, the core runtime's kernel wrappers
# (core_libs/lib/kova/core) the kernel. It reads the compiler's dependency records of a Ninja build, so
# it sees every header an object really included, directly or not. --deps
# reads a saved listing of `ninja -t deps` instead (paths may be relative to
# the repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--deps" ]; then
  deps=(cat "$2")
else
  dir=${1:-build}
  [ -f "$dir/build.ninja" ] || { echo "check_layers: $dir is not a Ninja build folder" >&2; exit 2; }
  deps=(ninja -C "$dir" -t deps)
fi
"${deps[@]}" | awk -v root="$root/" '
  function rel(p) {
    if (index(p, root) == 1) return substr(p, length(root) + 1)
    # A compiler cache records paths relative to a build folder of the root.
    while (p ~ /^\.\.\//) p = substr(p, 4)
    return p ~ /^\// ? "" : p
  }
  function firmware(s) { return s ~ /^(applications|core_libs|lib|targets\/t52)\// && s !~ /^lib\/kernel\// }
  function allowed(s, d) {
    if (s ~ /^targets\/t52\/kova_hal\//) return 1
    if (s ~ /^core_libs\/lib\/kova\/core\// && d ~ /^lib\/kernel\//) return 1
    return 0
  }
  /^[^ ]/ { object = $1; sub(/:$/, "", object); source = ""; next }
  /^    / {
    path = rel($1)
    if (source == "") {  # the first dependency is the object'\''s own source
      source = path
      if (firmware(source)) ++objects
      next
    }
    if (!firmware(source)) next
    if (path ~ /^(targets\/host|lib\/kernel)\// && !allowed(source, path) && !seen[source SUBSEP path]++) {
      printf "%s includes %s\n", source, path
      ++bad
    }
  }
  END {
    if (objects == 0) { print "check_layers: no firmware objects in the dependency records (build first)"; exit 2 }
    if (bad > 0) { printf "check_layers: %d firmware include(s) cross the host or kernel seam\n", bad; exit 1 }
    printf "check_layers: %d firmware objects keep to the seams\n", objects
  }'
