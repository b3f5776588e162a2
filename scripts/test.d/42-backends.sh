#!/usr/bin/env bash
# Every other back end this system can build (a folder of src/platform with a
# backend.cmake), each in its own build, through the conformance suite. The default
# back end's run is part of 40-faudio.sh; the Windows one's part of 50-wine.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
default=faudio
ran=0
for file in "$BRELLOW_ROOT"/src/platform/*/backend.cmake; do
  # brellow_backend(NAME [SYSTEM WIN32|UNIX] ...)
  line=$(grep -m1 -E '^[[:space:]]*brellow_backend\(' "$file" || true)
  name=$(printf '%s' "$line" | sed -E 's/^[[:space:]]*brellow_backend\(([A-Za-z0-9_]+).*/\1/')
  [ -n "$name" ] && [ "$name" != "$default" ] || continue
  case $line in *"SYSTEM WIN32"*) continue ;; esac
  log "back end $name"
  dir=$BRELLOW_BUILD/backend-$name
  configure_quietly "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_BACKEND="$name" \
    -DBRELLOW_BUILD_TOOLS=OFF
  build_quietly "$dir" --target "backend_conformance_$name"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" -R "^$name\\.")
  ran=$((ran + 1))
done
echo "-- $ran other back end(s) on this system"
