#!/usr/bin/env bash
# The main job: installs what building and the demo need (nothing the tests or the
# benchmarks need), builds the library and the command-line host, and plays a
# generated demo sound through the library (silently, with the result captured to a
# WAV file, where the machine has no audio device).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/setup.sh" build
exec bash "$here/demo.sh"
