#!/usr/bin/env bash
# The shared library exports the library's C functions and nothing else.
#   check_exports.sh LIBRARY
set -euo pipefail
lib=$1
expected="BrellowEnd
BrellowInstanceState
BrellowLastError
BrellowLoadFromMemory
BrellowShutdown
BrellowVersion
CreateAudioEngine
CreateSoundEffectInstance
SoundEffectInstancePause
SoundEffectInstancePlay
SoundEffectInstanceResume
SoundEffectInstanceSetPan
SoundEffectInstanceSetPitch
SoundEffectInstanceSetVolume
SoundEffectInstanceStop
SoundEffectPlayVolPtchPan"
# Versioned names print as NAME@@VERSION; a bare version node shows with address 0 type A.
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from the intended list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
# Every one of them must be a function in the text section.
bad=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print}')
[ -z "$bad" ] || { echo "exports that are not functions:"; echo "$bad"; exit 1; }
echo "exports of $lib: exactly the intended functions"
