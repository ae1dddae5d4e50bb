#!/usr/bin/env bash
# check_layers.sh [BUILD_DIR | --deps FILE] [--links FILE] [--map FILE]:
# holds the firmware to its layers (scripts/layers.map): a file includes,
# and a library links, only its own layer and lower ones; the host platform
# (targets/host) and the kernel (lib/kernel) are reached only through their
# two seams, the hardware modules (targets/t52/kova_hal) for both and the
# core runtime's kernel wrappers (core_libs/lib/kova/core) for the kernel;
# the host build's own firmware-side folder (targets/host/board/firmware),
# the one firmware folder beside the host, is reached by no firmware at all,
# nor is the kernel's controller header (lib/kernel/kernel/kernel_controller.h),
# which only the host platform and tests include.
# Includes come from the compiler's dependency records of a Ninja build, so
# the check sees every header an object really included, directly or not;
# link edges from the listing the configure step writes (layer_links.txt,
# cmake/tavo.cmake). --deps reads a saved listing of `ninja -t deps`
# instead (paths may be relative to the repository), --links a saved link
# listing (lines "FROM FROM_FOLDER TO TO_FOLDER").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
map=$root/scripts/layers.map
deps=()
links=/dev/null
dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --deps) deps=(cat "$2"); shift 2 ;;
    --links) links=$2; shift 2 ;;
    --map) map=$2; shift 2 ;;
    *) dir=$1; shift ;;
  esac
done
if [ ${#deps[@]} -eq 0 ]; then
  dir=${dir:-build}
  [ -f "$dir/build.ninja" ] || { echo "check_layers: $dir is not a Ninja build folder" >&2; exit 2; }
  deps=(ninja -C "$dir" -t deps)
  [ "$links" != /dev/null ] || links=$dir/layer_links.txt
  [ -f "$links" ] || { echo "check_layers: $links is missing (configure again)" >&2; exit 2; }
fi
"${deps[@]}" | awk -v root="$root/" -v map="$map" -v links="$links" '
  function rel(p) {
    if (index(p, root) == 1) return substr(p, length(root) + 1)
    # A compiler cache records paths relative to a build folder of the root.
    while (p ~ /^\.\.\//) p = substr(p, 4)
    return p ~ /^\// ? "" : p
  }
  # The layer of a path: its longest matching prefix in the map, or "".
  function layer(p,   best, n, i) {
    best = ""; n = 0
    for (i = 1; i <= prefixes; ++i)
      if (index(p, prefix[i]) == 1 && length(prefix[i]) > n) { n = length(prefix[i]); best = prefix_layer[i] }
    return best
  }
  function firmware(p,   l) { l = layer(p); return l != "" && !(l in beside) && p !~ /^lib\/kernel\// }
  # Why source s (a file or a target folder, layer ls) may not use d, or "".
  function breach(s, ls, d, ld,   w, i, n) {
    for (i = 1; i <= allows; ++i) if (index(s, allow_from[i]) == 1 && index(d, allow_to[i]) == 1) return ""
    for (w = 1; w <= walls; ++w) {
      if (index(d, wall[w]) != 1 || index(s, wall[w]) == 1) continue
      n = split(wall_door[w], door, " ")
      for (i = 1; i <= n; ++i) if (index(s, door[i]) == 1) return ""
      return "crosses the seam of " wall[w]
    }
    if (ld == "" || (ls in beside) || (ld in beside)) return ""
    if (rank[ld] > rank[ls]) return "(layer " ls " below " ld ")"
    return ""
  }
  BEGIN {
    while ((getline line < map) > 0) {
      sub(/#.*/, "", line)
      n = split(line, f, " ")
      if (n < 2) continue
      if (f[1] == "layer") {
        if (!(f[2] in rank)) rank[f[2]] = ++layers
        for (i = 3; i <= n; ++i) { prefix[++prefixes] = f[i]; prefix_layer[prefixes] = f[2] }
      } else if (f[1] == "target") {
        for (i = 3; i <= n; ++i) target_layer[f[i]] = f[2]
      } else if (f[1] == "beside") {
        beside[f[2]] = 1
        for (i = 3; i <= n; ++i) { prefix[++prefixes] = f[i]; prefix_layer[prefixes] = f[2] }
      } else if (f[1] == "allow") {
        allow_from[++allows] = f[2]; allow_to[allows] = f[3]
      } else if (f[1] == "wall") {
        wall[++walls] = f[2]; wall_door[walls] = ""
        for (i = 3; i <= n; ++i) wall_door[walls] = wall_door[walls] " " f[i]
      }
    }
    if (layers == 0) { print "check_layers: no layers in " map; exit 2 }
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
    why = breach(source, layer(source), path, layer(path))
    if (why != "" && !seen[source SUBSEP path]++) {
      printf "%s includes %s %s\n", source, path, why
      ++bad
    }
  }
  END {
    if (layers == 0) exit 2
    if (objects == 0) { print "check_layers: no firmware objects in the dependency records (build first)"; exit 2 }
    while ((getline line < links) > 0) {
      split(line, f, " ")
      from = f[2] "/"; to = f[4] "/"
      lf = (f[1] in target_layer) ? target_layer[f[1]] : layer(from)
      if (lf == "" || (lf in beside) || from ~ /^lib\/kernel\//) continue
      lt = (f[3] in target_layer) ? target_layer[f[3]] : layer(to)
      why = breach(from, lf, to, lt)
      if (why != "") { printf "%s links %s %s\n", f[1], f[3], why; ++bad_links }
    }
    if (bad > 0) printf "check_layers: %d firmware include(s) cross a seam or point up the layers\n", bad
    if (bad_links > 0) printf "check_layers: %d link edge(s) cross a seam or point up the layers\n", bad_links
    if (bad > 0 || bad_links > 0) exit 1
    printf "check_layers: %d firmware objects keep to the seams and the layers\n", objects
  }'
