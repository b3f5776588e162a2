#!/bin/sh
# Loops one sectioned file through the DLL under Wine into the private null sink, stops
# it, fires it once, and checks from the sink's monitor which sections repeated.
#   capture-loop.sh WINE_RUN HOST DLL WORKDIR ADPCM SMPL A B FIRST_SECTION END_SECTION
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 adpcm=$5 smpl=$6 a=$7 b=$8 first=$9
shift 9
end=$1
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" loop "$adpcm" "$smpl" "$a" "$b" 1.2
python3 "$here/analyze_loop_capture.py" "$work/capture.raw" "$first" "$end"
