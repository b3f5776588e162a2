#!/usr/bin/env bash
# Sounds destroyed while their one-shots play, and every export called from several
# threads at once, on the real back end, under
# ThreadSanitizer and then AddressSanitizer: any report fails the step. The events,
# back-end, engine and voice-pool tests run under both here too, since they cross
# between the host and the audio thread as well.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
supp=$BRELLOW_ROOT/tests/faudio/tsan.supp
targets=(faudio_stress_tests faudio_platform_tests backend_conformance_faudio faudio_engine_tests
  faudio_voices_tests faudio_exports_threads_tests)
# Loop regions that do not fit their audio: a bad one is read on the audio thread.
targets+=(faudio_hostile_loop_tests)
# The instance state and memory-loaded slots, whose bytes the audio thread reads.
targets+=(faudio_exports_tests)
# Pause, resume and stopping one-shots while the audio thread plays them.
targets+=(faudio_host_controls_tests)
# The hand-over with FAudio's calls failing or stalling, and fresh voices made beside the host.
targets+=(faudio_hand_over_hook_tests)

build_targets() {  # build_targets NAME [cmake arguments...]: only this step's targets
  local name=$1; shift
  local dir=$BRELLOW_BUILD/$name
  [ -f "$dir/CMakeCache.txt" ] || configure_quietly "$dir" "$@"
  build_quietly "$dir" --target "${targets[@]}"
}

test_program() {  # test_program BUILD TARGET: the program's path in that build
  case $2 in
    backend_*) echo "$BRELLOW_BUILD/$1/tests/backend/$2" ;;
    *) echo "$BRELLOW_BUILD/$1/tests/faudio/$2" ;;
  esac
}

log "ThreadSanitizer"
build_targets tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_SANITIZE=thread -DBRELLOW_BUILD_TOOLS=OFF
export TSAN_OPTIONS="suppressions=$supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${targets[@]}"; do
  BRELLOW_STRESS_ROUNDS=${BRELLOW_STRESS_ROUNDS_TSAN:-3000} "$(test_program tsan "$t")" --gtest_brief=1
done

log "AddressSanitizer"
build_targets asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_SANITIZE=address,undefined -DBRELLOW_BUILD_TOOLS=OFF
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export LSAN_OPTIONS="suppressions=$BRELLOW_ROOT/tests/faudio/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  BRELLOW_STRESS_ROUNDS=${BRELLOW_STRESS_ROUNDS_ASAN:-10000} "$(test_program asan "$t")" --gtest_brief=1
done
