#!/bin/sh
# Runs one host scenario as the top process RUNS times, PARALLEL at a time, each in a
# work directory of its own below WORKDIR, and checks how every process ended. A crash
# while Wine tears a process down comes after the Windows exit code is set, so only the
# status of the wine process shows it (139: SIGSEGV).
#
# Wine's own teardown crashes now and then when a process ends with an audio graph
# open, also with no library in the way (a probe that opens one XAudio2 engine, plays and
# exits: about 1 in 100). Each graph left open adds to it: with 20, 3 in 4 processes
# crashed. So up to MAX_CRASHES crashes are tolerated and reported; any other status
# but 0 fails at once.
#   repeat-exits.sh WINE_RUN HOST DLL WORKDIR RUNS PARALLEL MAX_CRASHES MODE [ARGS...]
set -u
wine_run=$1 host=$2 dll=$3 work=$4 runs=$5 parallel=$6 max_crashes=$7 mode=$8
shift 8
mkdir -p "$work"
rm -f "$work"/status.*
run=0
while [ "$run" -lt "$runs" ]; do
  batch=0
  while [ "$batch" -lt "$parallel" ] && [ "$run" -lt "$runs" ]; do
    run=$((run + 1)) batch=$((batch + 1))
    ( "$wine_run" "$host" child 0 "$dll" "$mode" "$work/run.$run" "$@" >"$work/out.$run" 2>&1 </dev/null
      echo $? >"$work/status.$run" ) &
  done
  wait
done
failed=0 crashed=0 run=0
while [ "$run" -lt "$runs" ]; do
  run=$((run + 1))
  status=$(cat "$work/status.$run" 2>/dev/null || echo missing)
  case $status in
    0) continue ;;
    139) crashed=$((crashed + 1)); echo "run $run crashed at exit (status 139)" ;;
    *) failed=$((failed + 1)); echo "FAILED: run $run ended with status $status" ;;
  esac
  tail -5 "$work/out.$run"
done
echo "$((runs - failed - crashed)) of $runs processes ended with status 0, $crashed crashed at exit" \
  "(at most $max_crashes may)"
[ "$failed" -eq 0 ] && [ "$crashed" -le "$max_crashes" ]
