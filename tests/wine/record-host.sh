#!/bin/sh
# Runs one dll_host mode under Wine while the private null sink's monitor is recorded
# into WORKDIR/capture.raw (float32, 48 kHz, stereo). The capture-*.sh scripts check it.
#   record-host.sh WINE_RUN HOST DLL WORKDIR MODE [ARGS...]
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 mode=$5
shift 5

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
