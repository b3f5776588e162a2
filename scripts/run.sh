#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the command-line
# host, and plays a generated demo sound through the library (silently, with the
# result captured to a WAV file, where the machine has no audio device).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bash "$here/setup.sh"
log "building the library and the host in $BRELLOW_BUILD/release"
configure_and_build release -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TESTS=OFF
lib=$(ls "$BRELLOW_BUILD"/release/src/libbrellow.so* 2>/dev/null | head -n 1)
echo "library: $lib"
if [ -f "$here/demo.sh" ]; then
  exec bash "$here/demo.sh"
fi
echo "exported functions:"
nm -D --defined-only "$lib" | awk '{print "  " $3}'
