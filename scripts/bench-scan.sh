#!/usr/bin/env bash
# kelvanor-core against its floors and fixed targets, all in one run:
#   scripts/bench-scan.sh [DIR]
#
#  1. Start-up with 1,000,000 SHA-256 signatures (a generated baseline manifest with its
#     provenance): time and peak memory of "status" (which loads the signatures first, and
#     then reports, or refuses where it is not built yet), the median of five runs, against
#     the fixed target of 1.8 s and 108 MB.
#  2. One core scanning the real files of DIR (default /usr/lib) with every file selected,
#     against reading the same files and computing their SHA-256 on the same core (openssl
#     dgst, else sha256sum): the target is at most 1.5 times the floor's time.
#  3. 200,000 generated files of 1 to 4 KiB on all cores, against
#     find | xargs -P"$(nproc)" sha256sum on the same tree: the target is at least as fast.
#
# The fixed targets are figures measured for another scanner on other data; this script runs
# no other scanner and installs nothing of its own (scripts/deps.sh installs the project's
# packages when they are missing). Generated data goes to a temporary folder that is removed
# at the end. KELVANOR_BENCH_BASELINE=/path/to/an/older/kelvanor-core measures that binary
# beside this one in every step. Each measurement prints the machine's load average, since a
# shared machine changes every figure.
set -euo pipefail
[[ $# -le 1 ]] || { echo "usage: $0 [DIR]" >&2; exit 2; }
dir=${1:-/usr/lib}
[[ -d "$dir" ]] || { echo "$dir is not a folder" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANOR_BUILD_TESTS=OFF \
  -DKELVANOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kelvanor-core bench_scan_manifest bench_make_corpus >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
binaries=("$build/bin/kelvanor-core")
labels=("kelvanor-core")
if [[ -n "${KELVANOR_BENCH_BASELINE:-}" ]]; then
  binaries+=("$KELVANOR_BENCH_BASELINE")
  labels+=("baseline")
fi

load() { awk '{ printf "load %s %s %s", $1, $2, $3 }' /proc/loadavg; }

# Runs a command and sets `secs` (wall seconds) and `peak_mb` (peak resident set of the
# command, or "?" without GNU time).
measure() {
  local out="$work/measure"
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -o "$out" -f "%e %M" "$@" >/dev/null 2>&1 || true
    # GNU time puts "Command exited with non-zero status N" first when the command failed.
    read -r secs kb < <(tail -n 1 "$out")
    # In megabytes of a million bytes, the larger of the two readings of "MB".
    peak_mb=$(awk -v k="$kb" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }')
  else
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    peak_mb="?"
  fi
}

verdict() {  # value, limit: "meets" when value <= limit
  awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "meets" : "misses") }'
}

with_signatures() {  # folder: the environment a kelvanor-core command runs with
  echo env KELVANOR_SIGNATURES_DIR="$1" KELVANOR_DATA_DIR="$work/data"
}

echo "== 1. Start-up with 1,000,000 hash signatures (target: at most 1.8 s and 108 MB)"
"$build/core/bench/bench_scan_manifest" "$work/signatures-1m" 1000000
# The median time and the largest peak of five runs, since one run on a shared machine says
# little.
for i in "${!binaries[@]}"; do
  $(with_signatures "$work/signatures-1m") "${binaries[$i]}" status >/dev/null 2>&1 || true  # page cache
  runs=()
  most=0
  for _ in 1 2 3 4 5; do
    measure $(with_signatures "$work/signatures-1m") "${binaries[$i]}" status
    runs+=("$secs")
    [[ $peak_mb == "?" ]] && most="?"
    [[ $most != "?" ]] && (( peak_mb > most )) && most=$peak_mb
  done
  secs=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
  peak_mb=$most
  printf '%-14s %6.2f s %6s MB   time %s, memory %s   (median of 5; %s)\n' "${labels[$i]}" "$secs" "$peak_mb" \
    "$(verdict "$secs" 1.8)" "$( [[ $peak_mb == "?" ]] && echo "not measured" || verdict "$peak_mb" 108)" "$(load)"
done
rm -rf "$work/signatures-1m"

"$build/core/bench/bench_scan_manifest" "$work/signatures" 10000
cpu=$(( $(nproc) - 1 ))
echo
echo "== 2. One core (CPU $cpu) on the real files of $dir (target: at most 1.5 x the floor)"
bytes=$(find "$dir" -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
# The floor digests with OpenSSL's SHA-256, as the scan does (the processor's SHA
# instructions where it has them); sha256sum where openssl is missing.
if command -v openssl >/dev/null; then digest=(openssl dgst -sha256); else digest=(sha256sum); fi
floor_one=(bash -c 'dir=$1 cpu=$2; shift 2; find "$dir" -type f -print0 2>/dev/null | taskset -c "$cpu" xargs -0 -r "$@" >/dev/null 2>&1; true' _ "$dir" "$cpu" "${digest[@]}")
"${floor_one[@]}"  # page cache
measure "${floor_one[@]}"
floor=$secs
printf '%-14s %6.2f s %7.0f MB/s   (%s)\n' "${digest[0]}" "$floor" "$(awk -v b="$bytes" -v s="$floor" 'BEGIN { print b / 1e6 / s }')" "$(load)"
for i in "${!binaries[@]}"; do
  measure $(with_signatures "$work/signatures") taskset -c "$cpu" "${binaries[$i]}" scan "$dir" --all-files --json
  printf '%-14s %6.2f s %7.0f MB/s   %.2f x the floor: %s   (%s)\n' "${labels[$i]}" "$secs" \
    "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { print b / 1e6 / s }')" "$(awk -v a="$secs" -v b="$floor" 'BEGIN { print a / b }')" \
    "$(verdict "$(awk -v a="$secs" -v b="$floor" 'BEGIN { print a / b }')" 1.5)" "$(load)"
done

echo
echo "== 3. 200,000 files of 1-4 KiB on $(nproc) cores (target: at least as fast as the floor)"
"$build/core/bench/bench_make_corpus" "$work/small" 200000 1024 4096
floor_all=(bash -c 'find "$0" -type f -print0 | xargs -0 -r -P"$(nproc)" sha256sum >/dev/null 2>&1; true' "$work/small")
"${floor_all[@]}"  # page cache
measure "${floor_all[@]}"
floor=$secs
printf '%-14s %6.2f s %7.0f files/s   (%s)\n' "xargs sha256sum" "$floor" "$(awk -v s="$floor" 'BEGIN { print 200000 / s }')" "$(load)"
for i in "${!binaries[@]}"; do
  measure $(with_signatures "$work/signatures") "${binaries[$i]}" scan "$work/small" --all-files --json
  printf '%-14s %6.2f s %7.0f files/s   %s MB peak   %s   (%s)\n' "${labels[$i]}" "$secs" \
    "$(awk -v s="$secs" 'BEGIN { print 200000 / s }')" "$peak_mb" "$(verdict "$secs" "$floor")" "$(load)"
done
