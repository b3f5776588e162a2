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

sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" "$@"
python3 "$here/analyze_bursts.py" "$work/capture.raw" "$seconds" "$levels"
