#!/usr/bin/env bash
# The WAV reader under libFuzzer with ASan and UBSan for a bounded time, from seeds
# made by the tests' WAV builder. Any crash, sanitizer report, leak, time-out or
# memory blow-up fails the step. Two worker processes share the corpus (libFuzzer's
# fork mode), so a two-core machine fuzzes as long in half the time.
#   BRELLOW_FUZZ_SECONDS   fuzzing time (default 30)
#   BRELLOW_FUZZ_WORKERS   worker processes (default 2)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

dir=$BRELLOW_BUILD/fuzz
seconds=${BRELLOW_FUZZ_SECONDS:-30}
workers=${BRELLOW_FUZZ_WORKERS:-2}
configure_quietly "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRELLOW_BUILD_FUZZ=ON -DBRELLOW_SANITIZE=address,undefined \
  -DBRELLOW_BUILD_TESTS=OFF -DBRELLOW_BUILD_TOOLS=OFF
build_quietly "$dir" --target fuzz_wave fuzz_wave_corpus

work=$dir/wave-run
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
"$dir/fuzz/wave/fuzz_wave_corpus" "$work/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
"$dir/fuzz/wave/fuzz_wave" -fork="$workers" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict="$BRELLOW_ROOT/fuzz/wave/wave.dict" -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 "$work/corpus" "$work/seeds" >"$work/fuzz.log" 2>&1 || status=$?
tail -8 "$work/fuzz.log"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "fuzz_wave: finding (exit $status); log and inputs in $work" >&2
  grep -E 'ERROR|SUMMARY|runtime error|deadly signal' -A20 "$work/fuzz.log" | head -60 >&2 || true
  exit 1
fi
echo "fuzz_wave: no finding in ${seconds} s of $workers workers"
