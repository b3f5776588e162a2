#!/bin/sh
# Runs one dll_host mode under Wine into the private null sink and checks the one tone
# the sink's monitor received.
#   capture-host.sh WINE_RUN HOST DLL WORKDIR WANT_FREQ WANT_SECONDS WANT_LEFT WANT_RIGHT \
#                   LENGTH_TOLERANCE MODE [ARGS...]
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 want_freq=$5 want_seconds=$6 want_left=$7 want_right=$8
length_tolerance=$9
shift 9
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" "$mode" "$@"
python3 "$here/analyze_capture.py" "$work/capture.raw" "$want_freq" "$want_seconds" "$want_left" "$want_right" \
  "$length_tolerance"
