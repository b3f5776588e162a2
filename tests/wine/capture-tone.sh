#!/bin/sh
# Plays one one-shot through the DLL under Wine into the private null sink and checks
# what the sink's monitor received.
#   capture-tone.sh WINE_RUN HOST DLL WORKDIR FREQ SECONDS VOLUME PITCH PAN \
#                   WANT_FREQ WANT_SECONDS WANT_LEFT WANT_RIGHT
set -eu
wine_run=$1 host=$2 dll=$3 work=$4
freq=$5 seconds=$6 volume=$7 pitch=$8 pan=$9
shift 9
want_freq=$1 want_seconds=$2 want_left=$3 want_right=$4
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" tone "$freq" "$seconds" "$volume" "$pitch" "$pan"
python3 "$here/analyze_capture.py" "$work/capture.raw" "$want_freq" "$want_seconds" "$want_left" "$want_right"
