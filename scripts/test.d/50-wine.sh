#!/usr/bin/env bash
# The 64-bit Windows DLL, cross-built with mingw-w64, and its tests run under Wine
# on Wine's own XAudio2, with a private PulseAudio null sink as the sound device.
# Everything lives below $BRELLOW_BUILD: the build, a fresh Wine prefix, HOME and
# the sound server's sockets. Every process started here is stopped on exit. Last, a
# host whose sound server is killed and whose sink is unplugged (tests/wine/device-loss.sh).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

build=$BRELLOW_BUILD/mingw
state=$BRELLOW_BUILD/wine
mkdir -p "$build"

# Wine: private prefix and HOME, quiet, no display, no Mono/Gecko installers.
rm -rf "$state"
mkdir -p "$state/home" "$state/prefix" "$state/pulse/run" "$state/pulse/state"
export HOME=$state/home WINEPREFIX=$state/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
export XDG_RUNTIME_DIR=$state/pulse/run
export PULSE_RUNTIME_PATH=$state/pulse/run PULSE_STATE_PATH=$state/pulse/state
unset DISPLAY WAYLAND_DISPLAY
export BRELLOW_PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
# Until the tests choose otherwise, no Wine process may find a sound server.
export PULSE_SERVER=unix:$state/pulse/none

pulse_pid= keepalive_pid=
cleanup() {
  [ -n "$keepalive_pid" ] && kill "$keepalive_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && { kill "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null; }
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap cleanup EXIT

log "wine prefix in $WINEPREFIX"
start=$(date +%s)
# A persistent server makes each later program start in a fraction of a second.
# Its output goes nowhere: background services would otherwise hold our pipes open.
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot -i >/dev/null 2>&1 </dev/null
# No display: the null graphics driver, or the first program that needs a desktop
# window waits 10 s for one.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
echo "prefix ready in $(( $(date +%s) - start )) s"

# The sound device: a null sink whose monitor the playback tests record.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  --log-target=file:"$state/pulse/pulseaudio.log" \
  --load="module-null-sink sink_name=null rate=48000 channels=2 norewinds=1" \
  --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
  </dev/null >/dev/null 2>&1 &
pulse_pid=$!
for _ in $(seq 50); do
  PULSE_SERVER=$BRELLOW_PULSE_SERVER pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
PULSE_SERVER=$BRELLOW_PULSE_SERVER pactl info >/dev/null 2>&1 \
  || { echo "pulseaudio did not start:"; cat "$state/pulse/pulseaudio.log"; exit 1; }
# A silent stream keeps the sink running, so a capture starts with no gap.
PULSE_SERVER=$BRELLOW_PULSE_SERVER pacat --playback --device=null --format=s16le --rate=48000 \
  --channels=2 --latency-msec=50 </dev/zero >/dev/null 2>&1 &
keepalive_pid=$!

# For running single tests by hand later (without the persistent server and sink).
cat >"$build/wine-env.sh" <<EOF
export HOME=$HOME WINEPREFIX=$WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES"
export XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR PULSE_RUNTIME_PATH=$PULSE_RUNTIME_PATH PULSE_STATE_PATH=$PULSE_STATE_PATH
export BRELLOW_PULSE_SERVER=$BRELLOW_PULSE_SERVER PULSE_SERVER=$PULSE_SERVER
EOF

log "cross build in $build"
# The tests are listed under Wine when ctest runs, with the prefix and server above.
# Release: the flags of the DLL that ships (scripts/build-dll.sh). Configured and built
# with no prefix, as a plain cross build is: building the tests may run no Windows program
# (the emulator refuses without a prefix).
(unset WINEPREFIX
 configure_and_build mingw \
   -DCMAKE_TOOLCHAIN_FILE="$BRELLOW_ROOT/cmake/mingw-w64-x86_64.cmake" \
   -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TOOLS=OFF \
   -DBRELLOW_PULSE_SERVER="$BRELLOW_PULSE_SERVER")

cd "$build"
# Now and then a Windows program fails to start under Wine at all (a few milliseconds, no
# output, whichever test it was), so failed tests run once more on their own; a test
# that fails again fails the step.
if ! ctest --output-on-failure -j "$JOBS" --timeout 120 -E '^wine_capture_'; then
  echo "-- the failed tests once more"
  # By name: the tests are listed anew under Wine on each run, so their numbers move.
  failed=$(sed -n 's/^[0-9]*://p' Testing/Temporary/LastTestsFailed.log | sed 's/[]^$.*+?(){}|[\]/\\&/g' | paste -sd'|')
  [ -n "$failed" ] || { echo "no list of the failed tests"; exit 1; }
  ctest --output-on-failure --timeout 120 -R "^(${failed})\$"
fi
# Real-time captures: an underrun on a loaded machine stretches the recording, so each
# gets up to three tries; what it checks stays as strict.
ctest --output-on-failure --timeout 120 -R '^wine_capture_' --repeat until-pass:3

# The output lost under a host, with a sound server of the test's own (the one above is
# every other test's): no capture of it may run beside them.
log "the output lost and found again under Wine"
bash "$BRELLOW_ROOT/tests/wine/device-loss.sh" "$BRELLOW_ROOT/tests/wine/wine-run.sh" \
  "$build/tests/device/device_loss_host.exe" "$build/src/brellow.dll" "$state/device-loss" \
  "$BRELLOW_ROOT/tests/device/analyze_monitor.py"
