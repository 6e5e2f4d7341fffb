#!/usr/bin/env bash
# Times cleanup apply and rollback of many small files against a floor:
#   scripts/bench-cleanup.sh DIR [COUNT...]        (counts: 1000 10000 100000 by default)
# DIR is a folder on the file system to measure, outside the system temporary folder; the
# trees are made in a new folder inside it, which is removed at the end. ROUNDS (default 2)
# sets the number of rounds.
# For each count: COUNT small files in a caches folder, analysed and planned once (not
# timed); then, in rounds that alternate which side goes first:
#   - "disk apply" of the plan into the recovery folder, then "disk rollback" of its journal;
#   - the floor, core/bench/cleanup_floor.c: per file, an intent line appended to a journal
#     and flushed, one rename that never replaces, both folders flushed, a done line
#     flushed; once into a folder of its own and once back.
# Printed per side: seconds and bytes written to storage per file (from the process's
# resource usage); the medians of the rounds of each side are compared. The script fails when
# apply or rollback takes more than 3 times its floor.
set -euo pipefail
[[ $# -ge 1 && -d "$1" ]] || { echo "usage: $0 DIR [COUNT...]" >&2; exit 2; }
base=$(cd "$1" && pwd)
shift
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1000 10000 100000)
rounds=${ROUNDS:-3}
case "$base/" in
  "$(cd "${TMPDIR:-/tmp}" && pwd)"/*) echo "$0: $base is inside the system temporary folder" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvanor-core >/dev/null
core="$build/bin/kelvanor-core"

work=$(mktemp -d "$base/bench-cleanup.XXXXXX")
trap 'rm -rf "$work"' EXIT
floor="$work/cleanup_floor"
cc -O2 -std=c11 -Wall -Wextra -o "$floor" "$root/core/bench/cleanup_floor.c"
export KELVANOR_HISTORY_DB="$work/history.sqlite3"

field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
json_text() { sed -n "s/^ *\"$1\": \"\\(.*\\)\",\?$/\\1/p" "$2" | head -1; }
# The median of the numbers on standard input (the mean of the middle two for an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
per_file() { awk -v b="$1" -v n="$2" 'BEGIN { printf "%.0f", b / n }'; }

failed=0
printf '%8s  %-9s %9s %11s %9s %11s %7s\n' files step seconds bytes/file floor_s bytes/file ratio
for count in "${counts[@]}"; do
  tree="$work/$count"
  mkdir -p "$tree"
  "$floor" tree "$tree/scope" "$count"
  "$core" disk analyze --depth quick --goal balanced --path "$tree/scope" --report "$tree/report.json" \
    >"$tree/setup.log" 2>&1 || { cat "$tree/setup.log" >&2; exit 1; }
  "$core" disk plan --report "$tree/report.json" --recommended --output "$tree/plan.json" \
    >>"$tree/setup.log" 2>&1 || { cat "$tree/setup.log" >&2; exit 1; }
  token=$(json_text confirmation_token "$tree/plan.json")
  planned=$(grep -c '"candidate_id"' "$tree/plan.json")
  [[ $planned -eq $count ]] || { echo "$0: the plan holds $planned of $count files" >&2; exit 1; }
  # The floor moves the same files into a folder of its own and back.
  mkdir -p "$tree/floor"
  find "$tree/scope/caches" -type f -name '*.tmp' | sort |
    awk -v d="$tree/floor" '{ n = split($0, p, "/"); printf "%s\t%s/%s\n", $0, d, p[n] }' >"$tree/there.txt"
  awk -F'\t' '{ printf "%s\t%s\n", $2, $1 }' "$tree/there.txt" >"$tree/back.txt"

  for round in $(seq 1 "$rounds"); do
    ours() {
      local journal="$tree/journal-$round.json"
      "$floor" run "$core" disk apply --plan "$tree/plan.json" --confirm "$token" --journal "$journal" \
        >"$tree/apply-$round.txt"
      "$floor" run "$core" disk rollback --journal "$journal" --confirm "$(json_text rollback_token "$journal")" \
        >"$tree/rollback-$round.txt"
    }
    theirs() {
      "$floor" move "$tree/there.txt" "$tree/floor-there-$round.log" >"$tree/floor-apply-$round.txt"
      "$floor" move "$tree/back.txt" "$tree/floor-back-$round.log" >"$tree/floor-rollback-$round.txt"
    }
    if ((round % 2 == 1)); then ours; theirs; else theirs; ours; fi
  done

  for step in apply rollback; do
    ours_s=$(for r in $(seq 1 "$rounds"); do field seconds "$tree/$step-$r.txt"; done | median)
    floor_s=$(for r in $(seq 1 "$rounds"); do field seconds "$tree/floor-$step-$r.txt"; done | median)
    ours_b=$(for r in $(seq 1 "$rounds"); do field write_bytes "$tree/$step-$r.txt"; done | median)
    floor_b=$(for r in $(seq 1 "$rounds"); do field write_bytes "$tree/floor-$step-$r.txt"; done | median)
    r=$(ratio "$ours_s" "$floor_s")
    echo "$count $step, seconds of each round: ours" $(for n in $(seq 1 "$rounds"); do field seconds "$tree/$step-$n.txt"; done) \
      "/ floor" $(for n in $(seq 1 "$rounds"); do field seconds "$tree/floor-$step-$n.txt"; done) >&2
    printf '%8s  %-9s %9.3f %11s %9.3f %11s %7s\n' "$count" "$step" "$ours_s" "$(per_file "$ours_b" "$count")" \
      "$floor_s" "$(per_file "$floor_b" "$count")" "$r"
    if awk -v r="$r" 'BEGIN { exit !(r > 3) }'; then failed=1; fi
  done
  rm -rf "$tree"
done
exit "$failed"
