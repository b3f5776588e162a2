#!/bin/sh
# Plays a file through the DLL under Wine, as a one-shot or looped, into the private
# null sink and checks the bursts of tone the monitor received.
#   capture-file.sh WINE_RUN HOST DLL WORKDIR FILE oneshot|loop SECONDS \
#                   COUNT WANT_FREQ WANT_SECONDS WANT_PEAK [WANT_CYCLE]
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 file=$5 how=$6 seconds=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" file "$file" "$how" "$seconds"
python3 "$here/analyze_tone_bursts.py" "$work/capture.raw" "$@"
