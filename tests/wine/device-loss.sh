#!/usr/bin/env bash
# The DLL under Wine losing its output while a host plays: a private PulseAudio null sink
# is killed mid-play and started again on the same socket, then the sink alone is
# unloaded and loaded again. Wine's XAudio2 reports neither (its passes just stop): the
# library must notice, and the sound must come back by itself, as captured from the new
# server's monitor, with the loop's level and pitch. Run by scripts/test.d/50-wine.sh with
# its Wine prefix; the server here is this script's own, and it stops everything it starts.
#   device-loss.sh WINE_RUN HOST DLL WORKDIR ANALYZER
set -euo pipefail
wine_run=$1 host=$2 dll=$3 state=$4 analyze=$5

rm -rf "$state"
mkdir -p "$state/run" "$state/home"
chmod 700 "$state/run"
export PULSE_SERVER=unix:$state/run/native PULSE_RUNTIME_PATH=$state/run

sink_options=norewinds=1
source "$(dirname "$0")/../device/private-pulse.sh"
trap cleanup EXIT

dll_w=$(winepath -w "$dll" 2>/dev/null </dev/null)
start_host() {  # start_host NAME
  mkdir -p "$state/$1"
  local dir_w
  dir_w=$(winepath -w "$state/$1" 2>/dev/null </dev/null)
  "$wine_run" "$host" "$dll_w" "$dir_w" >"$state/$1/host.log" 2>&1 </dev/null &
  host_pid=$!
  for _ in $(seq 200); do grep -q '^playing' "$state/$1/host.log" && return 0; sleep 0.05; done
  cat "$state/$1/host.log"; return 1
}
stop_host() {  # stop_host NAME: the host must return from main within 5 s
  local rc=0
  touch "$state/$1/stop"
  for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$host_pid" 2>/dev/null; then
    echo "FAIL: the host did not exit within 5 s"; cat "$state/$1/host.log"; return 1
  fi
  wait "$host_pid" || rc=$?
  host_pid=
  cat "$state/$1/host.log"
  [ $rc -eq 0 ] || { echo "FAIL: the host saw failures ($rc)"; return 1; }
}
failed=0
check_back() {  # check_back NAME SINCE
  local back_at delay
  grep -q ' state 3' "$state/$1/host.log" || { echo "FAIL: the loss was not noticed"; failed=1; }
  python3 "$analyze" "$state/$1/after.raw" --baseline "$state/$1/before.raw" || failed=1
  back_at=$(awk '/ state 3/ { lost = 1 } lost && / state 2/ { print $1; exit }' "$state/$1/host.log")
  if [ -z "$back_at" ]; then echo "FAIL: the output never came back"; failed=1; return; fi
  delay=$(python3 -c "print('%.2f' % ($back_at - $2))")
  echo "output reopened ${delay} s after the device was back"
  python3 -c "import sys; sys.exit(0 if $delay < 2.5 else 1)" || { echo "FAIL: reopened too late"; failed=1; }
}

echo "-- the server is killed and started again"
start_server first
sleep 1
start_host back
sleep 0.5
capture "$state/back/before.raw" 1.5
python3 "$analyze" "$state/back/before.raw" || { echo "FAIL: no sound before the loss"; failed=1; }
kill_server
sleep 1.5
start_server second
capture "$state/back/after.raw" 3.5
check_back back "$server_ready"
stop_host back || failed=1

echo "-- the sink is unloaded and loaded again"
start_host replug
sleep 0.5
capture "$state/replug/before.raw" 1.5
python3 "$analyze" "$state/replug/before.raw" || { echo "FAIL: no sound before the loss"; failed=1; }
stop_pid "$keepalive_pid"; keepalive_pid=
pactl unload-module module-null-sink
sleep 1.5
sink_back=$(date +%s.%N)
pactl load-module module-null-sink sink_name=null rate=48000 channels=2 norewinds=1 >/dev/null
start_keepalive
capture "$state/replug/after.raw" 3.5
check_back replug "$sink_back"
stop_host replug || failed=1
kill_server

[ $failed -eq 0 ] || { echo "wine device-loss failures"; exit 1; }
echo "wine device loss: ok"
