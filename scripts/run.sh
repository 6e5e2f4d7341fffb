#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs kelvanor-core with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
if [[ ! -f "$build/build.ninja" ]]; then
  echo "run.sh: configuring the release build in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVANOR_BUILD_TESTS=OFF -DKELVANOR_BUILD_BENCH=OFF >/dev/null
fi
# A dry run tells whether anything is out of date: an up-to-date tree starts the command at
# once and silently, while a build shows the build tool's own progress on standard error (the
# first one takes many minutes on a small machine) and keeps standard output for the command.
pending=$(cmake --build "$build" --target kelvanor-core -- -n 2>&1 || true)
if [[ "$pending" != *"no work to do"* ]]; then
  echo "run.sh: building kelvanor-core (the first build takes several minutes)" >&2
  cmake --build "$build" --target kelvanor-core >&2
fi
exec "$build/bin/kelvanor-core" "$@"
