#!/usr/bin/env bash
# test_readme_recipes.sh README SIM: runs the recipes of README and of the
# pages in docs/ beside it against the simulator SIM, so that one that stops
# working fails.
#
# A recipe is the indented block after a line "<!-- recipe -->", or
# "<!-- recipe with OPTIONS -->" when it needs a simulator that runs in real
# time with OPTIONS (the user started it in another terminal). Each runs with
# bash -euo pipefail in a new folder of its own (so "sim-data" is a new data
# folder) and with free ports in place of 8080 and 2323 (in quotes too);
# "bash scripts/sim.sh" and "build/tavobar-sim" run SIM, which waits in the
# background until the device has joined (with --wifi) or started when it
# runs in real time; a run the recipe leaves is ended after it;
# "bash scripts/make_bundle.sh" runs the tree's bundle tool. It
# must end with status 0 and its standard output must hold the text of each
# of its "# expect: TEXT" lines, in order.
set -uo pipefail
readme=$1
sim=$(realpath "$2")
root=$(dirname "$readme")
pages=("$readme" "$root"/docs/*.md)
guard=180  # host seconds: only the last guard against a hang
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-recipes.XXXXXX")
trap 'rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# What each recipe runs first: the simulator as SIM_RUN, its real-time runs
# stopped at the end.
prelude() {
  cat <<EOF
HTTP=$1 CONSOLE=$2 SIM='$sim' GUARD=$guard
EOF
  cat <<'EOF'
# The real-time runs, in a file: a recipe may start one in the background
# (a subshell of its own).
pids=$PWD/sim-pids
# The recipe's own status stays the script's; a run it left is ended, and
# waited for while it ends.
trap 'status=$?; for p in $(cat "$pids" 2>/dev/null); do kill "$p" 2>/dev/null; while kill -0 "$p" 2>/dev/null; do sleep 0.1; done; done; exit $status' EXIT
sim_run() {
  local args=("$@" --no-view --http-port "$HTTP" --console-port "$CONSOLE" --iperf-port 0)
  case " $* " in
    *" --virtual-time "*) timeout "$GUARD" "$SIM" "${args[@]}"; return ;;
  esac
  local n=0
  [ ! -f "$pids" ] || n=$(wc -l <"$pids")
  local log=sim-$n.log
  "$SIM" "${args[@]}" </dev/null >/dev/null 2>"$log" &
  local pid=$!
  echo "$pid" >>"$pids"
  # Until the device has joined the network of --wifi, or without one has
  # started.
  local ready='Startup complete'
  case " $* " in *" --wifi "*) ready='IP: 10.0.2.15' ;; esac
  local i
  for ((i = 0; i < GUARD * 10; i++)); do
    grep -aq "$ready" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the simulator did not get to \"$ready\":" >&2
  cat "$log" >&2
  return 1
}
EOF
}

# Splits the pages into recipe folders: recipe.sh, the page and its line,
# and the OPTIONS of "with".
awk -v work="$work" -v root="$root" '
  function flush() { if (n > 0) close(work "/" n "/block") }
  /^<!-- recipe( with .*)? -->$/ {
    flush(); n++; state = "before"; system("mkdir -p " work "/" n)
    with = $0; sub(/^<!-- recipe( with )?/, "", with); sub(/ ?-->$/, "", with)
    print with > (work "/" n "/with"); close(work "/" n "/with")
    page = FILENAME; sub("^" root "/", "", page)
    print page ":" FNR + 1 > (work "/" n "/line"); close(work "/" n "/line")
    next
  }
  state == "before" && /^$/ { next }
  state != "" && /^    / { state = "in"; print substr($0, 5) > (work "/" n "/block"); next }
  state == "in" && /^$/ { print "" > (work "/" n "/block"); next }
  { state = "" }
  END { flush() }
' "${pages[@]}"

failures=0
count=0
for dir in "$work"/*/; do
  dir=${dir%/}
  line=$(cat "$dir/line")
  if [ ! -s "$dir/block" ]; then
    echo "FAIL: $line: a recipe mark without an indented block after it"
    failures=$((failures + 1))
    continue
  fi
  count=$((count + 1))
  http=$(free_port)
  console=$(free_port)
  {
    prelude "$http" "$console"
    with=$(cat "$dir/with")
    [ -z "$with" ] || echo "sim_run --data sim-data $with"
    sed -e 's#bash scripts/sim\.sh#sim_run#g' -e 's#build/tavobar-sim#sim_run#g' \
      -e "s#bash scripts/make_bundle\\.sh#bash '$(realpath "$root")/scripts/make_bundle.sh'#g" \
      -e "s#127\\.0\\.0\\.1:8080#127.0.0.1:$http#g" -e "s#127\\.0\\.0\\.1 2323#127.0.0.1 $console#g" "$dir/block"
  } >"$dir/recipe.sh"
  mkdir "$dir/run"
  (cd "$dir/run" && timeout $((guard * 2)) bash -euo pipefail ../recipe.sh </dev/null >../out 2>../err)
  status=$?
  out=$(cat "$dir/out")
  missing=""
  rest=$out
  while IFS= read -r expect; do
    expect=${expect#*# expect: }
    if [[ $rest == *"$expect"* ]]; then
      rest=${rest#*"$expect"}
    else
      missing+="  wanted: $expect"$'\n'
    fi
  done < <(grep '# expect: ' "$dir/block")
  if [ "$status" != 0 ] || [ -n "$missing" ]; then
    echo "FAIL: $line: status $status"
    printf '%s' "$missing"
    echo "--- recipe:"; cat "$dir/block"
    echo "--- output:"; printf '%s\n' "$out"
    echo "--- errors:"; tail -n 40 "$dir/err"
    for log in "$dir"/run/sim-*.log; do
      [ -f "$log" ] && { echo "--- $log:"; tail -n 40 "$log"; }
    done
    failures=$((failures + 1))
  else
    echo "ok: $line"
  fi
done
if [ "$count" = 0 ]; then
  echo "FAIL: no recipes in ${pages[*]}"
  exit 1
fi
echo "$count recipes, $failures failed"
[ "$failures" = 0 ]
