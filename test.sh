#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the link, broker, Python-session and server tests under ThreadSanitizer; between the first two, the
# Windows build under Wine. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
# Includes go one way only: each folder includes only those below it.
scripts/check-layers.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

run() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift || true
  echo "=== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $dir: test"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "${ctest_args[@]}"
}

run build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANTO_GUI=ON
scripts/package-check.sh build
# The core and kelvanto-cli cross-built for Windows and tested under Wine.
scripts/windows-stage.sh build build-win

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
run build-asan -- -DCMAKE_BUILD_TYPE=Debug -DKELVANTO_SANITIZE=ON -DKELVANTO_GUI=ON

# ThreadSanitizer needs the address space layout it expects; newer kernels
# randomise mappings too widely for it, so the tests run without ASLR.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
run build-tsan -L 'link|broker|python|server' -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANTO_TSAN=ON

echo "=== all test runs passed"
