#!/bin/sh
# Plays one-shots of one tone with a pan each, one after another, through the DLL under
# Wine into the private null sink, and checks every tone the sink's monitor received.
#   capture-pan-sequence.sh WINE_RUN HOST DLL WORKDIR mono|stereo SECONDS GAP_MS PANS LEVELS
# PANS is comma-separated ("0,1,0,-1"); LEVELS the wanted LEFT/RIGHT peaks of each tone
# ("0.5/0.5,0/0.5,...").
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 kind=$5 seconds=$6 gap=$7 pans=$8 levels=$9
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
# shellcheck disable=SC2046 # the pans become separate arguments
"$wine_run" "$host" run 2000 "$dll" pan-sequence "$work" "$kind" "$seconds" "$gap" $(echo "$pans" | tr ',' ' ')
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
python3 "$here/analyze_bursts.py" "$raw" "$seconds" "$levels"
