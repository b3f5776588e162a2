#!/bin/sh
# Runs a Windows program under Wine while the private null sink's monitor is recorded
# into WORKDIR/capture.raw (float32, 48 kHz, stereo). Exits with the program's status.
#   record-program.sh WINE_RUN WORKDIR PROGRAM [ARGS...]
set -eu
wine_run=$1 work=$2
shift 2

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
status=0
"$wine_run" "$@" || status=$?
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
exit $status
