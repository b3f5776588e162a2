#!/bin/sh
# Runs one dll_host mode under Wine while the private null sink's monitor is recorded
# into WORKDIR/capture.raw (float32, 48 kHz, stereo). The capture-*.sh scripts check it.
#   record-host.sh WINE_RUN HOST DLL WORKDIR MODE [ARGS...]
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 mode=$5
shift 5

exec sh "$(dirname "$0")/record-program.sh" "$wine_run" "$work" "$host" run 2000 "$dll" "$mode" "$work" "$@"
