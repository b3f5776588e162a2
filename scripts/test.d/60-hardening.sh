#!/usr/bin/env bash
# Hardening: the export-sequence fuzzer for a bounded time under ASan+UBSan, the replay
# of its corpus, real host processes that exit or unload mid-play (or while an output's
# close the library gave up on still runs), leaks after unload under valgrind, quick
# instance restarts on a sound server, and the soak under
# ThreadSanitizer. Any finding fails the step.
#   BRELLOW_FUZZ_SECONDS   fuzzing time (default 60)
#   BRELLOW_FUZZ_BACKEND_SECONDS   fuzzing time on the real back end (default 45)
#   BRELLOW_SOAK_PLAYS     one-shots of the ThreadSanitizer soak (default 20000)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

fuzz_seconds=${BRELLOW_FUZZ_SECONDS:-60}
fuzz_backend_seconds=${BRELLOW_FUZZ_BACKEND_SECONDS:-45}
soak_plays=${BRELLOW_SOAK_PLAYS:-20000}
state=$BRELLOW_BUILD/hardening
rm -rf "$state/pulse" "$state/soak"
rm -rf "$state/tmp"
mkdir -p "$state/corpus" "$state/corpus-backend" "$state/artifacts" "$state/artifacts-backend" "$state/soak" "$state/pulse/home" "$state/pulse/run" \
  "$state/tmp"
chmod 700 "$state/pulse/run"

pulse_pid= keepalive_pid=
cleanup() {
  [ -n "$keepalive_pid" ] && kill "$keepalive_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && { kill "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null; }
  true
}
trap cleanup EXIT

# build_targets NAME "cmake arguments" TARGET...: only our targets, so that a half-done
# part elsewhere in the tree does not block this step.
build_targets() {
  local dir=$BRELLOW_BUILD/$1 args=$2; shift 2
  # shellcheck disable=SC2086
  configure_quietly "$dir" $args
  build_quietly "$dir" --target "$@"
}

clang="-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo"

fuzz_exports() {
  log "export fuzzer (ASan+UBSan), ${fuzz_seconds} s"
  build_targets fuzz-exports "$clang -DBRELLOW_BUILD_FUZZ=ON -DBRELLOW_BUILD_TOOLS=OFF \
    -DBRELLOW_SANITIZE=address,undefined,fuzzer-no-link" fuzz_exports hardening_replay_test || return 1
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  # The driver's hostile files go here; a crashed run leaves them behind.
  export TMPDIR=$state/tmp
  fuzzer=$BRELLOW_BUILD/fuzz-exports/fuzz/exports/fuzz_exports
  # Per-input leak checks cost most of the speed; the fake checks its own objects per input
  # and LeakSanitizer still runs at exit.
  # One process: its inputs run slowly, and fork mode's workers would spend their time
  # reloading the corpus (half the executions in the same CPU time, measured).
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 \
       -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$state/artifacts/" \
       "$state/corpus" "$BRELLOW_ROOT/fuzz/exports/corpus" >"$state/fuzz.log" 2>&1; then
    grep -v -E '^#[0-9]+' "$state/fuzz.log" | tail -80
    echo "fuzzer finding in $state/artifacts/; copy it into fuzz/exports/corpus/ as a regression case"
    return 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)|DONE' \
    "$state/fuzz.log"
}

# The same sequences on FAudio itself, through SDL's disk driver (fast, no device), where
# a bad buffer is read by the real audio thread. The fake's corpus seeds it.
fuzz_exports_backend() {
  log "export fuzzer on FAudio (ASan+UBSan), ${fuzz_backend_seconds} s"
  build_targets fuzz-exports "$clang -DBRELLOW_BUILD_FUZZ=ON -DBRELLOW_BUILD_TOOLS=OFF \
    -DBRELLOW_SANITIZE=address,undefined,fuzzer-no-link" fuzz_exports_backend || return 1
  local log=$state/fuzz-backend.log
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TMPDIR=$state/tmp \
       SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=1 \
       "$BRELLOW_BUILD/fuzz-exports/fuzz/exports/fuzz_exports_backend" \
       -max_total_time="$fuzz_backend_seconds" -timeout=20 -rss_limit_mb=2048 -max_len=1024 \
       -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$state/artifacts-backend/" \
       "$state/corpus-backend" "$BRELLOW_ROOT/fuzz/exports/corpus" >"$log" 2>&1; then
    grep -v -E '^#[0-9]+|^(CRITICAL|INFO):' "$log" | tail -80
    echo "fuzzer finding in $state/artifacts-backend/"
    return 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)|DONE' "$log"
}

replay_corpus() {
  log "replay of the committed corpus (ASan+UBSan)"
  "$BRELLOW_BUILD/fuzz-exports/tests/hardening/hardening_replay_test"
}

teardown_and_leaks() {
  log "teardown of real hosts, leaks after unload"
  build_targets native "-DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    teardown_host brellow hardening_teardown_test hardening_leak_test hardening_guest_test \
    faudio_voices_tests || return 1
  if command -v pulseaudio >/dev/null; then
    # A private sound server, so that teardown is also proven against a real mixer.
    HOME=$state/pulse/home XDG_RUNTIME_DIR=$state/pulse/run PULSE_RUNTIME_PATH=$state/pulse/run \
      pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
      --log-target=file:"$state/pulse/pulseaudio.log" \
      --load="module-null-sink sink_name=null rate=48000 channels=2" \
      --load="module-native-protocol-unix socket=$state/pulse/run/native auth-anonymous=1" \
      </dev/null >/dev/null 2>&1 &
    pulse_pid=$!
    export PULSE_SERVER=unix:$state/pulse/run/native
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || { cat "$state/pulse/pulseaudio.log"; return 1; }
    # A running stream keeps new streams from stalling at their start; its short buffer
    # keeps the sink latency low (SDL drains a stream for that long when it closes).
    pacat --playback --raw --device=null --latency-msec=50 </dev/zero >/dev/null 2>&1 &
    keepalive_pid=$!
    sleep 1
  fi
  local rc=0
  "$BRELLOW_BUILD/native/tests/hardening/hardening_teardown_test" || rc=1
  "$BRELLOW_BUILD/native/tests/hardening/hardening_leak_test" || rc=1
  # Signals, and leaving with a live, killed or stopped server (servers of its own).
  "$BRELLOW_BUILD/native/tests/hardening/hardening_guest_test" || rc=1
  # Restarts while the server's stream begins to mix (skipped without a server).
  "$BRELLOW_BUILD/native/tests/faudio/faudio_voices_tests" --gtest_filter='*RealTimeRestart*' \
    --gtest_brief=1 || rc=1
  return $rc
}

soak_under_tsan() {
  log "soak under ThreadSanitizer, $soak_plays one-shots"
  build_targets tsan-soak "$clang -DBRELLOW_SANITIZE=thread -DBRELLOW_BUILD_TESTS=OFF \
    -DBRELLOW_BUILD_BENCH=ON -DBRELLOW_BUILD_TOOLS=OFF" brellow_soak || return 1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$BRELLOW_ROOT/bench/soak/tsan.supp" \
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
    "$BRELLOW_BUILD/tsan-soak/bench/soak/brellow_soak" --plays "$soak_plays" --dir "$state/soak" 2>&1 \
    | grep -v -E '^(CRITICAL|INFO):'
}

# Every part runs, so that one finding does not hide another. (Inside a function called
# with || the shell does not stop on errors, so each part returns its own status.)
failed=()
for part in fuzz_exports fuzz_exports_backend replay_corpus teardown_and_leaks soak_under_tsan; do
  "$part" || failed+=("$part")
done
[ ${#failed[@]} -eq 0 ] || { echo "hardening failures: ${failed[*]}"; exit 1; }
