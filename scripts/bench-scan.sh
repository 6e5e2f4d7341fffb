#!/usr/bin/env bash
# Times a full scan of DIR against hashing every file of DIR with sha256sum on all cores:
#   scripts/bench-scan.sh DIR
# The scan runs with all files selected and a generated manifest of 10,000 hash signatures.
set -euo pipefail
[[ $# -eq 1 && -d "$1" ]] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANOR_BUILD_TESTS=OFF \
  -DKELVANOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kelvanor-core bench_scan_manifest >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/core/bench/bench_scan_manifest" "$work/signatures" 10000

run_scan() {
  KELVANOR_SIGNATURES_DIR="$work/signatures" KELVANOR_DATA_DIR="$work/data" \
    "$build/bin/kelvanor-core" scan "$dir" --all-files --json >/dev/null 2>&1
}
run_hash() {
  find "$dir" -type f -print0 | xargs -0 -r -P"$(nproc)" sha256sum >/dev/null 2>&1 || true
}
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }' 
}

run_scan || true
run_hash
scan_time=$(seconds run_scan)
hash_time=$(seconds run_hash)
printf 'kelvanor-core scan --all-files: %.2f s\n' "$scan_time"
printf 'sha256sum on %s cores:          %.2f s\n' "$(nproc)" "$hash_time"
awk -v s="$scan_time" -v h="$hash_time" 'BEGIN { printf "ratio scan/sha256sum:           %.2f\n", s / h }' 
