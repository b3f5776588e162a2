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
"$wine_run" "$host" run 2000 "$dll" "$mode" "$work" "$@"
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
python3 "$here/analyze_capture.py" "$raw" "$want_freq" "$want_seconds" "$want_left" "$want_right" \
  "$length_tolerance"
