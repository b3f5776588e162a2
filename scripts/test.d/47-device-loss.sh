#!/usr/bin/env bash
# The output going away under a host that keeps playing: a private PulseAudio null sink
# is killed mid-play and started again on the same socket; the sound must come back by
# itself (captured from the new server's monitor) with the loop's volume, pitch and pan.
# The same with the sink alone unloaded and loaded again (a device unplugged and plugged
# back in). A server that hangs (SIGSTOP) while the host plays and calls CreateAudioEngine:
# no call waits long, and the sound comes back once it goes on. A server that starts only
# after the host: the silent engine finds it. Then a server that never comes back: the
# host keeps working and exits promptly. Every process started here is stopped here.
# About 45 s.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

if ! command -v pulseaudio >/dev/null || ! command -v parec >/dev/null; then
  echo "pulseaudio or parec missing: run scripts/setup.sh"; exit 1
fi
# BRELLOW_DEVICE_LOSS_BUILD runs it on another configured build (a sanitizer's, say).
dir=${BRELLOW_DEVICE_LOSS_BUILD:-$BRELLOW_BUILD/native}
if [ -z "${BRELLOW_DEVICE_LOSS_BUILD:-}" ] && [ ! -f "$dir/CMakeCache.txt" ]; then
  configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
build_quietly "$dir" --target brellow device_loss_host
host=$dir/tests/device/device_loss_host
library=$dir/src/libbrellow.so
analyze=$BRELLOW_ROOT/tests/device/analyze_monitor.py

state=$BRELLOW_BUILD/device-loss
rm -rf "$state"
mkdir -p "$state/home" "$state/run"
chmod 700 "$state/run"
export PULSE_SERVER=unix:$state/run/native
# Clients too (pactl, parec, the host) keep their files in here.
export HOME=$state/home XDG_RUNTIME_DIR=$state/run
# SDL reads no other server or driver setting from the environment here.
unset SDL_AUDIODRIVER SDL_DISKAUDIOFILE

sink_options=
source "$BRELLOW_ROOT/tests/device/private-pulse.sh"
trap cleanup EXIT

start_host() {  # start_host NAME
  mkdir -p "$state/$1"
  "$host" "$library" "$state/$1" >"$state/$1/host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 100); do grep -q '^playing' "$state/$1/host.log" && return 0; sleep 0.05; done
  cat "$state/$1/host.log"; return 1
}
stop_host() {  # stop_host NAME: asks the host to return from main; it must within 3 s
  local t0=$(date +%s%N) rc=0
  touch "$state/$1/stop"
  for _ in $(seq 60); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$host_pid" 2>/dev/null; then
    echo "FAIL: the host did not exit within 3 s"; cat "$state/$1/host.log"; return 1
  fi
  wait "$host_pid" || rc=$?
  host_pid=
  echo "host exited ($rc) $(( ($(date +%s%N) - t0) / 1000000 )) ms after being asked"
  cat "$state/$1/host.log"
  [ $rc -eq 0 ] || { echo "FAIL: the host saw failures"; return 1; }
  # The library's own reopen tries put nothing of SDL's on the host's stderr.
  if grep -q 'OpenAudioDevice' "$state/$1/host.log"; then
    echo "FAIL: SDL's messages reached the host's stderr"; return 1
  fi
}
lost_reported() { grep -q '"audio output lost; trying to reopen"' "$state/$1/host.log"; }

failed=0

# check_back NAME SINCE [CAPTURE [LOSS]]: the sound came back in the capture (default
# after.raw), as it was before, and the first call that found the output working again
# after the LOSS-th loss (default 1) came soon after SINCE (a date +%s.%N).
check_back() {
  local capture=${3:-after.raw} loss=${4:-1} back_at delay
  python3 "$analyze" "$state/$1/$capture" --baseline "$state/$1/before.raw" || failed=1
  back_at=$(awk -v n="$loss" '/"audio output lost/ { lost++ } lost == n && /: ""$/ { print $1; exit }' \
    "$state/$1/host.log")
  if [ -z "$back_at" ]; then
    echo "FAIL: the loss is still reported"; failed=1; return
  fi
  delay=$(python3 -c "print('%.2f' % ($back_at - $2))")
  echo "output reopened ${delay} s after the device was back"
  python3 -c "import sys; sys.exit(0 if $delay < 1.2 else 1)" || { echo "FAIL: reopened too late"; failed=1; }
}

log "the server comes back"
start_server first
sleep 1
start_host back
sleep 0.5
capture "$state/back/before.raw" 1.5
python3 "$analyze" "$state/back/before.raw" || { echo "FAIL: no sound before the loss"; failed=1; }
kill_server
sleep 1.5
lost_reported back || { echo "FAIL: the host was not told the output was lost"; failed=1; }
start_server second
capture "$state/back/after.raw" 3
check_back back "$server_ready"
# And once more: the engine that came back can be lost and come back too.
kill_server
sleep 1
start_server again
capture "$state/back/again.raw" 3
check_back back "$server_ready" again.raw 2
stop_host back || failed=1

log "the sink is unloaded and loaded again"
start_host replug
sleep 0.5
capture "$state/replug/before.raw" 1.5
python3 "$analyze" "$state/replug/before.raw" || { echo "FAIL: no sound before the loss"; failed=1; }
stop_pid "$keepalive_pid"; keepalive_pid=
pactl unload-module module-null-sink
sleep 1.5
lost_reported replug || { echo "FAIL: the host was not told the output was lost"; failed=1; }
sink_back=$(date +%s.%N)
pactl load-module module-null-sink sink_name=null rate=48000 channels=2 >/dev/null
pacat --playback --raw --device=null --latency-msec=50 </dev/zero >/dev/null 2>&1 &
keepalive_pid=$!
capture "$state/replug/after.raw" 3
check_back replug "$sink_back"
stop_host replug || failed=1
kill_server

# longest_call NAME LIMIT_MS: no one call of the host took longer.
longest_call() {
  local ms
  ms=$(sed -n 's/^longest call \([0-9]*\) ms$/\1/p' "$state/$1/host.log")
  echo "longest call: ${ms:-?} ms"
  [ -n "$ms" ] && [ "$ms" -lt "$2" ] || { echo "FAIL: a call took longer than $2 ms"; failed=1; }
}

log "the server hangs (SIGSTOP), then goes on"
start_server hang
sleep 1
start_host hang
sleep 0.5
capture "$state/hang/before.raw" 1.5
python3 "$analyze" "$state/hang/before.raw" || { echo "FAIL: no sound before the hang"; failed=1; }
kill -STOP "$pulse_pid"
sleep 1.5
lost_reported hang || { echo "FAIL: the host was not told the output stopped"; failed=1; }
grep -q ' state 3$' "$state/hang/host.log" || { echo "FAIL: the state did not say lost"; failed=1; }
touch "$state/hang/create"  # a new engine asked for while the server is stopped
sleep 3
kill -CONT "$pulse_pid"
server_ready=$(date +%s.%N)
grep 'CreateAudioEngine again' "$state/hang/host.log" || { echo "FAIL: CreateAudioEngine did not return"; failed=1; }
capture "$state/hang/after.raw" 3
check_back hang "$server_ready"
stop_host hang || failed=1
# CreateAudioEngine's own bound (2 s), which the calls on other threads wait behind.
longest_call hang 2600
kill_server

log "the server starts after the host"
start_host late
grep -q ' state 1$' "$state/late/host.log" || { echo "FAIL: the engine did not come up silent"; cat "$state/late/host.log"; failed=1; }
sleep 1
start_server late
late_at=$(date +%s.%N)
capture "$state/late/after.raw" 3
python3 "$analyze" "$state/late/after.raw" || { echo "FAIL: the device that came is not used"; failed=1; }
up_at=$(awk '/ state 2$/ { print $1; exit }' "$state/late/host.log")
if [ -z "$up_at" ]; then
  echo "FAIL: the state never said playing"; failed=1
else
  delay=$(python3 -c "print('%.2f' % ($up_at - $late_at))")
  echo "output opened ${delay} s after the server was up"
  python3 -c "import sys; sys.exit(0 if $delay < 1.5 else 1)" || { echo "FAIL: opened too late"; failed=1; }
fi
stop_host late || failed=1
longest_call late 200
kill_server

log "the server never comes back"
start_server third
sleep 1
start_host gone
sleep 0.5
kill_server
sleep 2.5
kill -0 "$host_pid" 2>/dev/null || { echo "FAIL: the host died"; failed=1; }
lost_reported gone || { echo "FAIL: the host was not told the output was lost"; failed=1; }
stop_host gone || failed=1

[ $failed -eq 0 ] || { echo "device-loss failures"; exit 1; }
echo "device loss: ok"
