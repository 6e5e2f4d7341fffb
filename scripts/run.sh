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
# The build tool's progress goes to standard error (the first build takes many minutes on a
# small machine), standard output stays the command's; an up-to-date tree starts the command
# at once and silently (the two lines of a build with nothing to do are dropped).
cmake --build "$build" --target kelvanor-core 2>&1 | awk '
  /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories\.\.\.$/ || /^ninja: no work to do\.$/ { next }
  !shown { print "run.sh: building kelvanor-core (a first build takes several minutes)"; shown = 1 }
  { print; fflush() }' >&2
exec "$build/bin/kelvanor-core" "$@"
