#!/bin/sh
# Loops one sectioned file through the DLL under Wine into the private null sink, stops
# it, fires it once, and checks from the sink's monitor which sections repeated.
#   capture-loop.sh WINE_RUN HOST DLL WORKDIR ADPCM SMPL A B FIRST_SECTION END_SECTION
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 adpcm=$5 smpl=$6 a=$7 b=$8 first=$9
shift 9
end=$1
here=$(cd "$(dirname "$0")" && pwd)

case "${PULSE_SERVER:-}" in
  unix:*) [ -S "${PULSE_SERVER#unix:}" ] || { echo "no sound server at $PULSE_SERVER"; exit 1; } ;;
  *) echo "PULSE_SERVER is not a private server socket"; exit 1 ;;
esac
mkdir -p "$work"
raw=$work/capture.raw
rm -f "$raw"
parec --device=null.monitor --format=float32le --rate=48000 --channels=2 --latency-msec=20 >"$raw" &
parec_pid=$!
trap 'kill $parec_pid 2>/dev/null || true' EXIT
sleep 0.3
"$wine_run" "$host" run 2000 "$dll" loop "$work" "$adpcm" "$smpl" "$a" "$b" 1.2
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
python3 "$here/analyze_loop_capture.py" "$raw" "$first" "$end"
