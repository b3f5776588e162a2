#!/usr/bin/env bash
# The tests that play through the real Linux back end. They capture the output with
# SDL's disk driver, selected inside each test process, so no sound server is needed.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
dir=$BRELLOW_BUILD/native
if [ ! -f "$dir/CMakeCache.txt" ]; then
  configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  build_quietly "$dir"
fi
cd "$dir"
# The stress run has its own step (45-stress.sh); Wine's servers are 50-wine.sh's.
ctest --output-on-failure -j "$JOBS" -L server -LE 'stress|slow|wine'
