#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer tree and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
cmake -P "$root/scripts/check-layers.cmake"
build="$root/build/asan"
# The benchmarks are built in the release tree only (scripts/bench-*.sh): timed under the
# sanitizers they would say nothing, and compiling them here costs every run. The install
# prefix is a distribution's, /usr (the library folder is then a multiarch one on Debian): the
# install tests put copies of this tree into folders of their own, one of them staged as a
# package build stages it, and the release tree keeps the default prefix the README uses.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELVANOR_SANITIZE=ON -DKELVANOR_WERROR=ON -DKELVANOR_BUILD_TESTS=ON -DKELVANOR_BUILD_BENCH=OFF \
  -DKELVANOR_FAULT_INJECTION=ON
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# The machine may be shared: at most four test processes unless told otherwise.
jobs=${CTEST_PARALLEL_LEVEL:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
# The tests of each executable run together in shards; `single` are the same tests
# registered one by one for running a test by name.
ctest --output-on-failure -j"$jobs" -LE single
