#!/usr/bin/env bash
# Every unit test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the test that hit it).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
configure_and_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_SANITIZE=address,undefined \
  -DBRELLOW_BUILD_TOOLS=OFF
cd "$BRELLOW_BUILD/asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$JOBS" -LE 'server|slow|wine'
