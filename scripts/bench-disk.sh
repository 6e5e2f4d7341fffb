#!/usr/bin/env bash
# Times the disk analysis against plain system tools:
#   scripts/bench-disk.sh DIR
# - the walk: a quick analysis of DIR, read in place, against `du -s DIR`;
# - duplicates: the duplicate phase of a standard analysis of a generated tree with planted
#   copies (and decoys of equal size, some with equal samples), against a floor of plain
#   tools on the same tree: `find` grouped by size (files of at least 1 MiB, the analysis's
#   default minimum), then `sha256sum` of the same-size files only. Both must find the same
#   groups; the script fails when they do not.
# Every timing is taken with a warm page cache (each side runs once before it is timed).
set -euo pipefail
[[ $# -eq 1 && -d "$1" ]] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANOR_BUILD_TESTS=OFF \
  -DKELVANOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_disk_analysis >/dev/null
analysis="$build/core/bench/bench_disk_analysis"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# ---- The walk ---------------------------------------------------------------------------------
run_du() { du -s "$dir"; }
run_du >/dev/null 2>&1 || true
"$analysis" quick "$dir" >/dev/null 2>&1 || true
du_time=$(seconds run_du)
"$analysis" quick "$dir" >"$work/quick.txt" 2>/dev/null || true
quick_time=$(field total_seconds "$work/quick.txt")
printf 'walk of %s (%s files)\n' "$dir" "$(field files "$work/quick.txt")"
printf '  quick analysis:                 %8.3f s\n' "$quick_time"
printf '  du -s:                          %8.3f s\n' "$du_time"
printf '  ratio analysis/du:              %8s\n' "$(ratio "$quick_time" "$du_time")"

# ---- Duplicates -------------------------------------------------------------------------------
tree="$work/tree"
mkdir -p "$tree"
RANDOM=42
originals=()
for i in $(seq 1 120); do
  sub="$tree/d$((i % 12))"
  mkdir -p "$sub"
  size=$((1048576 + RANDOM * 32))
  head -c "$size" /dev/urandom >"$sub/f$i.bin"
  originals+=("$sub/f$i.bin")
done
# Planted copies: 40 pairs, 10 of them with a third copy.
for i in $(seq 0 39); do
  mkdir -p "$tree/copies/c$((i % 5))"
  cp "${originals[$i]}" "$tree/copies/c$((i % 5))/copy$i.bin"
  if ((i < 10)); then cp "${originals[$i]}" "$tree/copies/third$i.bin"; fi
done
# Decoys: equal size with other content, and equal size with equal samples but one other byte.
for i in $(seq 40 64); do
  size=$(stat -c %s "${originals[$i]}")
  head -c "$size" /dev/urandom >"$tree/copies/decoy$i.bin"
done
for i in $(seq 65 79); do
  cp "${originals[$i]}" "$tree/copies/near$i.bin"
  printf 'x' | dd of="$tree/copies/near$i.bin" bs=1 seek=70000 conv=notrunc status=none
done
# Small files below the minimum, some identical.
mkdir -p "$tree/small"
for i in $(seq 1 2000); do printf 'small file %d\n' $((i % 700)) >"$tree/small/s$i.txt"; done

floor() {
  find "$tree" -type f -size +1048575c -printf '%s\t%p\n' |
    awk -F'\t' '{ n[$1]++; p[$1] = p[$1] $2 "\n" } END { for (s in n) if (n[s] > 1) printf "%s", p[s] }' |
    tr '\n' '\0' | xargs -0 -r sha256sum >"$work/hashes.txt"
}
floor_groups() {
  awk '{ h = $1; p = substr($0, 67); n[h]++; g[h] = g[h] (g[h] == "" ? "" : "\t") p }
       END { for (h in n) if (n[h] > 1) print g[h] }' "$work/hashes.txt" |
    while IFS= read -r line; do printf '%s\n' "$line" | tr '\t' '\n' | sort | paste -sd '\t'; done | sort
}

floor
"$analysis" standard "$tree" >/dev/null 2>&1
floor_time=$(seconds floor)
floor_groups >"$work/floor-groups.txt"
"$analysis" standard "$tree" "$work/analysis-groups.txt" >"$work/standard.txt"
duplicates_time=$(field duplicates_seconds "$work/standard.txt")
printf 'duplicates in a generated tree (%s files, %s groups planted)\n' "$(field files "$work/standard.txt")" 40
printf '  standard analysis, duplicate phase: %8.3f s (%s bytes hashed)\n' "$duplicates_time" \
  "$(field hashed_bytes "$work/standard.txt")"
printf '  find by size + sha256sum:           %8.3f s\n' "$floor_time"
printf '  ratio analysis/floor:               %8s\n' "$(ratio "$duplicates_time" "$floor_time")"
if cmp -s "$work/floor-groups.txt" "$work/analysis-groups.txt"; then
  printf '  duplicate groups identical:         yes (%s)\n' "$(wc -l <"$work/floor-groups.txt")"
else
  printf '  duplicate groups identical:         NO\n'
  diff "$work/floor-groups.txt" "$work/analysis-groups.txt" | head -20
  exit 1
fi
