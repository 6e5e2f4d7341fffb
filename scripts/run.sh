#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs kelvanor-core with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVANOR_BUILD_TESTS=OFF -DKELVANOR_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target kelvanor-core >/dev/null
exec "$build/bin/kelvanor-core" "$@"
