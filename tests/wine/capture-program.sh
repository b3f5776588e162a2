#!/bin/sh
# Runs a Windows test program under Wine while the private null sink's monitor is
# recorded, then checks every tone heard (analyze_bursts.py) and that nothing anywhere
# was louder than PEAK.
#   capture-program.sh WINE_RUN WORKDIR SECONDS LEVELS PEAK PROGRAM [ARGS...]
set -eu
wine_run=$1 work=$2 seconds=$3 levels=$4 peak=$5 program=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)

raw=$work/capture.raw
sh "$here/record-program.sh" "$wine_run" "$work" "$program" "$@"
python3 "$here/analyze_bursts.py" "$raw" "$seconds" "$levels"
python3 - "$raw" "$peak" <<'PY'
import array, sys
samples = array.array("f")
with open(sys.argv[1], "rb") as f:
    samples.frombytes(f.read())
peak = max(map(abs, samples), default=0.0)
at = max(range(len(samples)), key=lambda i: abs(samples[i]), default=0) // 2 / 48000
print(f"loudest sample {peak:.4f} at {at:.3f} s (at most {sys.argv[2]})")
sys.exit(0 if peak <= float(sys.argv[2]) else 1)
PY
