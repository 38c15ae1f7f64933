#!/usr/bin/env bash
# The newcomer's first minute: seconds from starting scripts/demo.sh in a fresh
# copy of the tree (packages present, nothing built) to the demo's first line of
# tool output ("ok: a supported card answers ..."). Prints each round and the median.
#
# --cpus LIST  runs the demo under `taskset -c LIST` (its build then uses as many
#              jobs as LIST has processors), e.g. --cpus 0,1 for a 2-core machine
# --against REV  also times the demo of git revision REV, alternating the two
#              (REV, tree, tree, REV, ...), and prints both medians and their ratio
# Usage: bench/demo_first_output.sh [--rounds N] [--cpus LIST] [--against REV]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

rounds=3
cpus=""
against=""
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--cpus LIST] [--against REV]" >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d /tmp/oxausb-demo-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# fresh_copy SIDE DIR: the working tree's files (git's tracked and new ones), or REV's (side against).
fresh_copy() {
  rm -rf "$2" && mkdir -p "$2"
  if [ "$1" = tree ]; then
    git -C "$repo" ls-files -z --cached --others --exclude-standard |
      (cd "$repo" && xargs -0 cp --parents -t "$2")
  else
    git -C "$repo" archive "$against" | tar -x -C "$2"
  fi
}

# seconds_to_first_output SIDE: one round in a fresh copy.
seconds_to_first_output() {
  local dir=$scratch/$1 started line
  fresh_copy "$1" "$dir"
  local runner=()
  if [ -n "$cpus" ]; then runner=(taskset -c "$cpus"); fi
  started=$EPOCHREALTIME
  while IFS= read -r line; do
    if [[ $line == ok:* ]]; then
      echo "$EPOCHREALTIME - $started" | bc
    fi
  done < <(cd "$dir" && env -u JOBS "${runner[@]}" bash scripts/demo.sh 2>&1 </dev/null)
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

sides=(tree)
if [ -n "$against" ]; then sides=(against tree); fi
declare -A times
for ((round = 0; round < rounds; ++round)); do
  order=("${sides[@]}")
  if ((round % 2)) && ((${#sides[@]} == 2)); then order=(tree against); fi
  for side in "${order[@]}"; do
    label=$side
    [ "$side" = tree ] || label=$against
    seconds=$(seconds_to_first_output "$side")
    [ -n "$seconds" ] || { echo "the demo of $label printed no first output" >&2; exit 1; }
    printf 'round %d  %-12s %6.1f s\n' "$round" "$label" "$seconds"
    times[$side]+="$seconds "
  done
done

tree_median=$(tr ' ' '\n' <<<"${times[tree]}" | grep . | median)
printf 'median, this tree: %.1f s (%s rounds%s)\n' "$tree_median" "$rounds" "${cpus:+, cpus $cpus}"
if [ -n "$against" ]; then
  against_median=$(tr ' ' '\n' <<<"${times[against]}" | grep . | median)
  printf 'median, %s: %.1f s; ratio tree / %s: %.2f\n' "$against" "$against_median" "$against" \
    "$(echo "$tree_median / $against_median" | bc -l)"
fi
