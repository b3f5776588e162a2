# A private PulseAudio server with one null sink, for scripts that take the output away
# from a host and give it back. Source it after setting:
#   state         a work directory; the server's socket is $state/run/native
#   sink_options  more module-null-sink arguments (may be empty)
# It defines stop_pid, start_server, start_keepalive, kill_server and capture, and the
# variables they keep (pulse_pid, keepalive_pid, rec_pid, server_ready; host_pid is the
# caller's). cleanup stops every process they started; the caller traps it.
pulse_pid= keepalive_pid= host_pid= rec_pid= server_ready=
stop_pid() {  # stop_pid PID: ends one process this script started, and reaps it
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  # A stopped server would not end on SIGTERM.
  [ -n "$pulse_pid" ] && kill -CONT "$pulse_pid" 2>/dev/null
  stop_pid "$rec_pid"; stop_pid "$host_pid"; stop_pid "$keepalive_pid"; stop_pid "$pulse_pid"
}
start_server() {  # start_server NAME: its log is $state/pulseaudio.NAME.log
  # shellcheck disable=SC2086 # sink_options is a list of arguments
  HOME=$state/home PULSE_RUNTIME_PATH=$state/run pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes --log-target=file:"$state/pulseaudio.$1.log" \
    --load="module-null-sink sink_name=null rate=48000 channels=2 $sink_options" \
    --load="module-native-protocol-unix socket=$state/run/native auth-anonymous=1" \
    </dev/null >/dev/null 2>&1 &
  pulse_pid=$!
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { cat "$state/pulseaudio.$1.log"; return 1; }
  server_ready=$(date +%s.%N)
  start_keepalive
}
start_keepalive() {  # a running stream keeps new streams from stalling at their start
  pacat --playback --raw --device=null --latency-msec=50 </dev/zero >/dev/null 2>&1 &
  keepalive_pid=$!
}
kill_server() {  # what a crashed or restarted server looks like to its clients
  kill -KILL "$pulse_pid"; wait "$pulse_pid" 2>/dev/null || true; pulse_pid=
  stop_pid "$keepalive_pid"; keepalive_pid=
}
capture() {  # capture FILE SECONDS
  parec --device=null.monitor --format=float32le --rate=48000 --channels=2 --latency-msec=20 \
    >"$1" 2>/dev/null &
  rec_pid=$!
  sleep "$2"
  stop_pid "$rec_pid"; rec_pid=
}
