#!/usr/bin/env bash
# Runs one of the examples in examples/ into SDL's disk driver and checks what it printed
# and what it played: the library's version, no unexpected result, and exactly one
# tone (0.3 s of 440 Hz at half scale, on both channels) however many calls it made.
#   run_example.sh WORKDIR VERSION COMMAND [ARGS...]
set -euo pipefail
work=$1 version=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
raw=$work/capture.raw
status=0
out=$(cd "$work" && TMPDIR=$work SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$raw" SDL_AUDIO_FREQUENCY=48000 \
      SDL_AUDIO_CHANNELS=2 timeout 60 "$@" 2>&1) || status=$?
grep -v -E '^CRITICAL:' <<<"$out" || true
[ "$status" -eq 0 ] || { echo "FAIL: the example exited with $status"; exit 1; }
grep -qxF "brellow library $version" <<<"$out" || { echo "FAIL: no line 'brellow library $version'"; exit 1; }
python3 "$here/example_capture.py" "$raw"
