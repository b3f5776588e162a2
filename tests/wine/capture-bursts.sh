#!/bin/sh
# Runs one host scenario through the DLL under Wine into the private null sink, and
# checks every tone the sink's monitor received: how many, how long, how loud each side.
#   capture-bursts.sh WINE_RUN HOST DLL WORKDIR SECONDS LEVELS MODE [ARGS...]
# SECONDS is the length of each tone; LEVELS the wanted LEFT/RIGHT peaks of each tone
# ("0.5/0.5,0/0.5,..."), in the order they are played.
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 seconds=$5 levels=$6
shift 6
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
mode=$1
shift
"$wine_run" "$host" run 2000 "$dll" "$mode" "$work" "$@"
sleep 0.3
kill $parec_pid
wait $parec_pid 2>/dev/null || true
python3 "$here/analyze_bursts.py" "$raw" "$seconds" "$levels"
