#!/usr/bin/env bash
# Builds the command-line host, writes a demo sound of our own and plays it. Without an
# audio device the engine runs silent, so the demo then records what it played into a
# WAV file and says where it is.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$BRELLOW_BUILD/native
demo=$BRELLOW_BUILD/demo
mkdir -p "$build" "$demo"

log "building brellow-play and the library in $build"
configure_quietly "$build"
build_quietly "$build" --target brellow-play
play=$build/tools/brellow-play/brellow-play

# A bell-like chime (mono, 16-bit) and a soft stereo drone for the looped instance.
log "writing demo sounds into $demo"
sox -q -n -r 44100 -b 16 -c 1 "$demo/chime.wav" \
  synth 0.8 sine 880 sine 1320 sine 1760 remix 1-3 fade q 0.005 0.8 0.6 gain -n -12
sox -q -n -r 44100 -b 16 -c 2 "$demo/drone.wav" \
  synth 1.0 sine 220 sine 330 fade q 0.05 1.0 0.05 gain -n -12

args=("$demo/chime.wav" "$demo/drone.wav" --oneshots 3 --interval 300 --loop 2)
if "$play" --probe >/dev/null; then
  log "playing through the audio device"
  "$play" "${args[@]}"
else
  captured=$demo/captured.wav
  log "no audio device here: playing anyway and recording what the engine plays"
  "$play" "${args[@]}" --capture "$captured"
  echo
  echo "The engine's output is in $captured (listen to it on any machine with speakers)."
fi
