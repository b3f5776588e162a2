#!/bin/sh
# The DLL's export table holds exactly the library's C functions, by their plain
# names, and its import table names only DLLs every Windows system has: the C++
# runtime is linked in, and XAudio2 is loaded at run time, not imported.
#   check-dll-tables.sh OBJDUMP DLL
set -eu
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll")

want="BrellowEnd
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

# Rows of the "[Ordinal/Name Pointer] Table" section: "\t[   n] Name".
got=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
status=0
if [ "$got" != "$want" ]; then
  echo "FAILED: exports differ from the intended names (- intended, + found):"
  printf '%s\n' "$want" >"${TMPDIR:-/tmp}/brellow-want.$$"
  printf '%s\n' "$got" | diff "${TMPDIR:-/tmp}/brellow-want.$$" - || true
  rm -f "${TMPDIR:-/tmp}/brellow-want.$$"
  status=1
fi

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
echo "imports: $(echo $imports)"
[ -n "$imports" ] || { echo "FAILED: no import table found"; status=1; }
for name in $imports; do
  case $(printf '%s' "$name" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|ole32.dll|oleaut32.dll|advapi32.dll|user32.dll|api-ms-win-*.dll) ;;
    *) echo "FAILED: imports $name, which is not a system DLL"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "exports: $(echo $got)"
exit $status
