#!/bin/sh
# Runs one host scenario through the DLL under Wine into the private null sink, and
# checks that the first and last tones the sink's monitor received are the same samples.
#   capture-same-bursts.sh WINE_RUN HOST DLL WORKDIR COUNT MODE [ARGS...]
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 count=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" "$@"
python3 "$here/analyze_same_bursts.py" "$work/capture.raw" "$count"
