#!/usr/bin/env bash
# Times the disk analysis command (the executable as users run it, its worker included)
# against plain tools, on generated trees outside the system temporary folder:
#   scripts/bench-disk.sh [TREES]
# TREES defaults to $KELVANOR_BENCH_TREES, else build/bench-trees of this checkout. The trees
# are made once and kept there (about 6.5 GB: 1M and 100k small files, 100k files 200
# folders deep, 201k files with 5.7 GB of copies, near copies and decoys); delete the folder
# to free the space. BENCH_ROUNDS (default 3) rounds follow one warm-up run of each side; a
# round runs every side once, the order rotating from round to round; medians are compared.
# Peers: `du -s`, `jdupes -r` and `rdfind -dryrun true -checksum sha256`; a missing peer is
# skipped with a message. Every analysis runs without its depth's file limit (--max-files 0),
# so that each walks the whole tree. Peak memory is the largest resident set of the command and its
# worker. Prints one table row per measure with its target; exits 1 when the duplicate
# groups of the analysis and of a peer differ or when a report does not reach the front end.
# BENCH_PARTS picks measures (default "walk usr depth dups million").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
trees=${1:-${KELVANOR_BENCH_TREES:-$root/build/bench-trees}}
mkdir -p "$trees"
trees=$(cd "$trees" && pwd -P)
temp=$(cd "${TMPDIR:-/tmp}" && pwd -P)
case "$trees/" in
  "$temp"/*) echo "bench-disk.sh: the trees must lie outside the system temporary folder ($temp)" >&2; exit 2 ;;
esac
rounds=${BENCH_ROUNDS:-3}
parts=" ${BENCH_PARTS:-walk usr depth dups million} "
part() { [[ $parts == *" $1 "* ]]; }

"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANOR_BUILD_TESTS=OFF \
  -DKELVANOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kelvanor-core bench_run_measured bench_make_disk_tree bench_disk_report_groups \
  >/dev/null
exe="$build/bin/kelvanor-core"
measured="$build/core/bench/bench_run_measured"
make_tree="$build/core/bench/bench_make_disk_tree"
report_groups="$build/core/bench/bench_disk_report_groups"

work="$trees/work.$$"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export KELVANOR_HISTORY_DB="$work/history.sqlite3"

# ---- Trees ------------------------------------------------------------------------------------
tree() {  # NAME GENERATOR-ARGS...: makes the tree once
  local name=$1
  shift
  if [[ ! -e "$trees/$name.made" ]]; then
    echo "making $trees/$name ..." >&2
    "$make_tree" "$1" "$trees/$name" "${@:2}"
    touch "$trees/$name.made"
  fi
}
tree flat-1m flat 1000000
tree flat-100k flat 100000
tree deep-100k deep 100000 200
tree dups-201k dups 2400 197160
mkdir -p "$trees/empty"

# ---- Timing -----------------------------------------------------------------------------------
declare -A seconds_of kib_of
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
run_side() {  # NAME: runs the command in the array side_NAME; prints "SECONDS KIB STATUS"
  local -n command="side_$1"
  "$measured" "${command[@]}"
}
# Times the named sides in alternating rounds; their medians land in seconds_of and kib_of.
time_sides() {
  local -a sides=("$@")
  local -A times mems
  local n=${#sides[@]} r k s t m status
  for s in "${sides[@]}"; do
    read -r t m status < <(run_side "$s")
    [[ $status == 0 ]] || echo "bench-disk.sh: $s ended with status $status" >&2
  done
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < n; k++)); do
      s=${sides[$(((r + k) % n))]}
      read -r t m status < <(run_side "$s")
      times[$s]+="$t "
      mems[$s]+="$m "
    done
  done
  for s in "${sides[@]}"; do
    seconds_of[$s]=$(median <<<"${times[$s]}")
    kib_of[$s]=$(median <<<"${mems[$s]}")
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "n/a" && a <= b) ? "yes" : "NO" }'; }
files_in() { find "$1" -type f | wc -l; }
have() { command -v "$1" >/dev/null 2>&1; }

# One table row, printed as soon as it is measured.
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }
# Lines "GROUP<TAB>PATH" as one line a group, its paths sorted and joined by tabs, lines sorted.
join_groups() {
  sort -t "$(printf '\t')" -k1,1 -k2 |
    awk -F'\t' 'NR == 1 || $1 != g { if (NR > 1) print l; g = $1; l = $2; next } { l = l "\t" $2 } END { if (NR) print l }' | sort
}
printf '| measure | now | target | met |\n|---|---|---|---|\n'
same=yes
whole=yes

# ---- The walk: 1M small files, /usr, an empty folder -------------------------------------------
if part walk; then
  side_du1m=(du -s "$trees/flat-1m")
  side_quick1m=("$exe" disk analyze --max-files 0 --depth quick --path "$trees/flat-1m")
  side_standard1m=("$exe" disk analyze --max-files 0 --depth standard --path "$trees/flat-1m")
  side_empty=("$exe" disk analyze --max-files 0 --depth standard --path "$trees/empty")
  time_sides du1m quick1m standard1m empty
  files=$(files_in "$trees/flat-1m")
  r=$(ratio "${seconds_of[quick1m]}" "${seconds_of[du1m]}")
  row "\`disk analyze --max-files 0 --depth quick\`, $files small files" "${r}x \`du -s\` (${seconds_of[quick1m]} s against ${seconds_of[du1m]} s), $(mib "${kib_of[quick1m]}")" \
    "at most 1.5x \`du -s\`" "$(at_most "$r" 1.5)"
  r=$(ratio "${seconds_of[standard1m]}" "${seconds_of[du1m]}")
  per_file=$(awk -v a="${kib_of[standard1m]}" -v e="${kib_of[empty]}" -v n="$files" 'BEGIN { printf "%.0f", (a - e) * 1024 / n }')
  row "\`--depth standard\`, $files small files" "${r}x \`du -s\`, $(mib "${kib_of[standard1m]}") ($per_file B per file above an empty folder's)" \
    "at most 2.5x \`du -s\`, at most 200 B per file" "$(at_most "$r" 2.5) / $(at_most "$per_file" 200)"
  row "empty folder" "${seconds_of[empty]} s" "at most 0.2 s" "$(at_most "${seconds_of[empty]}" 0.2)"
fi

# ---- /usr -------------------------------------------------------------------------------------
if part usr; then
  side_duusr=(du -s /usr)
  side_usr=("$exe" disk analyze --max-files 0 --depth standard --path /usr --report "$work/usr.json")
  time_sides duusr usr
  r=$(ratio "${seconds_of[usr]}" "${seconds_of[duusr]}")
  usr_candidates=$("$report_groups" "$work/usr.json" | awk '$1 == "candidates" { print $2 }')
  row "\`--depth standard\`, /usr ($(files_in /usr) files, $usr_candidates candidates, report file written)" \
    "${r}x \`du -s\` (${seconds_of[usr]} s against ${seconds_of[duusr]} s), $(mib "${kib_of[usr]}")" "at most 3x \`du -s\`" "$(at_most "$r" 3)"
fi

# ---- Memory by depth ----------------------------------------------------------------------------
if part depth; then
  side_flat100k=("$exe" disk analyze --max-files 0 --depth standard --path "$trees/flat-100k")
  side_deep100k=("$exe" disk analyze --max-files 0 --depth standard --path "$trees/deep-100k")
  time_sides flat100k deep100k
  r=$(ratio "${kib_of[deep100k]}" "${kib_of[flat100k]}")
  row "100k files at depth 200 (paths of $(find "$trees/deep-100k" -type f | awk '{ if (length($0) > m) m = length($0) } END { print m }') characters), standard" \
    "$(mib "${kib_of[deep100k]}") against $(mib "${kib_of[flat100k]}") for the same files flat (${r}x), ${seconds_of[deep100k]} s against ${seconds_of[flat100k]} s" \
    "memory within 2x of the flat tree's" "$(at_most "$r" 2)"
fi

# ---- Duplicates -------------------------------------------------------------------------------
if part dups; then
  dups="$trees/dups-201k"
  side_dups=("$exe" disk analyze --max-files 0 --depth standard --path "$dups" --report "$work/dups.json")
  side_jdupes=(jdupes -r -q "$dups")
  side_rdfind=(rdfind -dryrun true -checksum sha256 -outputname "$work/rdfind.txt" "$dups")
  peers=()
  for peer in jdupes rdfind; do
    if have "$peer"; then peers+=("$peer"); else echo "bench-disk.sh: $peer is not installed; its comparison is skipped" >&2; fi
  done
  time_sides dups "${peers[@]}"
  "$report_groups" "$work/dups.json" | tail -n +2 >"$work/groups.analysis"
  if have jdupes; then
    # jdupes: groups separated by empty lines.
    jdupes -r -q "$dups" | awk '/^$/ { g++; next } { print g + 0 "\t" $0 }' | join_groups >"$work/groups.jdupes"
    cmp -s "$work/groups.analysis" "$work/groups.jdupes" || { same=NO; echo "groups differ from jdupes:" >&2; diff "$work/groups.analysis" "$work/groups.jdupes" | head >&2 || true; }
  fi
  if have rdfind; then
    # rdfind: "duptype id depth size device inode priority name", the groups by id.
    awk '!/^#/ && NF >= 8 { id = $2 < 0 ? -$2 : $2; name = $0; for (i = 1; i <= 7; i++) sub(/^[^ ]+ /, "", name);
           print id "\t" name }' "$work/rdfind.txt" | join_groups >"$work/groups.rdfind"
    cmp -s "$work/groups.analysis" "$work/groups.rdfind" || { same=NO; echo "groups differ from rdfind:" >&2; diff "$work/groups.analysis" "$work/groups.rdfind" | head >&2 || true; }
  fi
  group_count=$(wc -l <"$work/groups.analysis")
  size=$(du -sh "$dups" | cut -f1)
  label="exact duplicates, $(files_in "$dups") files, $size, copies of 1 MiB and more ($group_count groups, identical: $same)"
  now="$(mib "${kib_of[dups]}"), ${seconds_of[dups]} s"
  target=""
  met=""
  if have jdupes; then
    r=$(ratio "${seconds_of[dups]}" "${seconds_of[jdupes]}")
    now="${r}x \`jdupes -r\` (${seconds_of[jdupes]} s), $now"
    target="at most 1.5x \`jdupes\`"
    met="$(at_most "$r" 1.5)"
  fi
  if have rdfind; then
    r=$(ratio "${seconds_of[dups]}" "${seconds_of[rdfind]}")
    now="${r}x \`rdfind -checksum sha256\` (${seconds_of[rdfind]} s), $now"
    target="no slower than \`rdfind -checksum sha256\`, $target"
    met="$(at_most "$r" 1.0) / $met"
  fi
  row "$label" "$now" "$target, identical groups" "$met / $same"
fi

# ---- A report of 1,000,000 candidates -----------------------------------------------------------
if part million; then
  # With no age threshold every file of the full profile is an old-file candidate.
  side_million=("$exe" disk analyze --max-files 0 --depth full --old-days 0 --path "$trees/flat-1m" --report "$work/million.json")
  read -r t m status < <(run_side million)
  candidates=$("$report_groups" "$work/million.json" 2>/dev/null | awk '$1 == "candidates" { print $2 }')
  whole=$([[ $status == 0 && ${candidates:-0} -ge 1000000 ]] && echo yes || echo NO)
  row "a report of ${candidates:-no} candidates ($(du -m "$work/million.json" 2>/dev/null | cut -f1) MB)" \
    "reaches the front end: $whole, $t s, $(mib "$m")" "reaches the front end whole" "$whole"
fi

[[ $same == yes && $whole == yes ]]
