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
"$wine_run" "$host" run 2000 "$dll" tone "$work" "$freq" "$seconds" "$volume" "$pitch" "$pan"
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
python3 "$here/analyze_capture.py" "$raw" "$want_freq" "$want_seconds" "$want_left" "$want_right"
