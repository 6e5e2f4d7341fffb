#!/usr/bin/env bash
# Times how long headless Chromium takes to open the HTML page of a large disk analysis:
#   scripts/bench-page.sh [CANDIDATES]          (default 100000)
# A generated tree of CANDIDATES log files under build/ (outside the system temporary folder,
# under which every file would count as temporary) is analysed by the release build, which
# writes the page. Then `chromium --headless --screenshot` opens that page and, for the
# browser's own start-up, an empty page, in alternating rounds. The page must open in under
# 10 seconds (median of the rounds); the script fails when it does not.
set -euo pipefail
count=${1:-100000}
[[ "$count" =~ ^[0-9]+$ ]] || { echo "usage: $0 [CANDIDATES]" >&2; exit 2; }
rounds=3
bound=10
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"

if ! command -v chromium >/dev/null 2>&1; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "Installing: chromium" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi

build="$root/build/release"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVANOR_BUILD_TESTS=OFF -DKELVANOR_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target kelvanor-core >/dev/null
exe="$build/bin/kelvanor-core"

work="$root/build/bench-page"
rm -rf "$work"
mkdir -p "$work/home"
trap 'rm -rf "$work/tree" "$work"/profile.*' EXIT

# ---- The analysis page ------------------------------------------------------------------------
# Log files forty days old in a hundred service folders, with paths of a realistic length.
tree="$work/tree"
for d in $(seq 0 99); do mkdir -p "$tree/projects/service-$d/logs/archive"; done
old=$(date -d '40 days ago' +%Y%m%d%H%M)
seq 0 $((count - 1)) |
  awk -v t="$tree" '{ printf "%s/projects/service-%d/logs/archive/application-%06d-worker.log\n", t, $1 % 100, $1 }' |
  xargs -d '\n' touch -t "$old"

page="$work/analysis.html"
KELVANOR_HISTORY_DB="$work/history.sqlite3" "$exe" disk analyze --depth quick --goal safe --path "$tree" \
  --max-files 0 --max-seconds 0 --report "$work/analysis.json" --html-report "$page" >/dev/null 2>&1
candidates=$(grep -o '"candidate_count": [0-9]*' "$work/analysis.json" | head -1 | grep -o '[0-9]*$')
if [[ "$candidates" != "$count" ]]; then
  echo "the analysis found $candidates candidates, expected $count" >&2
  exit 1
fi
printf '<!doctype html><html><body></body></html>' >"$work/empty.html"

# ---- Chromium ---------------------------------------------------------------------------------
open_page() {
  local profile start end
  profile=$(mktemp -d "$work/profile.XXXXXX")
  start=$(date +%s.%N)
  HOME="$work/home" timeout 300 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --screenshot="$work/screenshot.png" "file://$1" >/dev/null 2>&1 || echo "chromium failed on $1" >&2
  end=$(date +%s.%N)
  rm -rf "$profile"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

page_times=()
empty_times=()
for round in $(seq 1 "$rounds"); do
  empty_times+=("$(open_page "$work/empty.html")")
  page_times+=("$(open_page "$page")")
done

page_median=$(median "${page_times[@]}")
printf 'analysis page of %s candidates (%s MB), headless Chromium screenshot, %s rounds\n' "$candidates" \
  "$(awk -v b="$(stat -c %s "$page")" 'BEGIN { printf "%.1f", b / 1048576 }')" "$rounds"
printf '  the page:              %s s (median %s s)\n' "${page_times[*]}" "$page_median"
printf '  an empty page:         %s s (median %s s)\n' "${empty_times[*]}" "$(median "${empty_times[@]}")"
printf '  load average:          %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
if awk -v t="$page_median" -v b="$bound" 'BEGIN { exit !(t < b) }'; then
  printf '  bound %s s:            met\n' "$bound"
else
  printf '  bound %s s:            NOT met\n' "$bound"
  exit 1
fi
