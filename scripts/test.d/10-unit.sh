#!/usr/bin/env bash
# The native build with every unit and integration test that needs no server.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$BRELLOW_BUILD/native"
ctest --output-on-failure -j "$JOBS" -LE 'server|slow'
