#!/usr/bin/env bash
# Builds the benchmarks, makes their WAV files and runs them; the tables and the plot
# land in bench/results/. Takes about 30 minutes (not part of the test command): the
# peers on SDL's dummy driver into peers.md, then their play calls, storm and idle CPU again on a
# private PulseAudio null sink into peers-pulseaudio.md.
#   scripts/bench.sh [--full] [--repeats N] [--cpus HOST,MIXER] [--no-pulse] [--only-mix]
#                    [--only-idle DRIVER]
#     --full      the peers' storm fires 12,000 one-shots per run (default 4,000; 2,000
#                 on PulseAudio), the play-call and mixing runs are longer
#     --no-pulse  leaves out the PulseAudio run
#     --repeats N rounds of each measurement (default 3); the median is reported with
#                 the lowest and highest round
#     --cpus H,M  the processors the peers' runs pin the calling and the mixer thread
#                 to (default: the last two this shell may use)
#     --only-mix  only the peers' mixing runs (about 6 minutes), into mixing-run.md
#     --only-idle DRIVER  only the peers' idle CPU before and after a storm, on SDL's
#                 DRIVER (disk, dummy, pulseaudio), into idle-run.md (about 4 minutes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_args=(); engine_args=(); only_mix=0; only_idle=0; idle_driver=; pulse=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-pulse) pulse=0; shift ;;
    --full) peer_args+=(--full); engine_args+=(--full); shift ;;
    --repeats) peer_args+=(--repeats "$2"); engine_args+=(--repeats "$2"); shift 2 ;;
    --cpus) peer_args+=(--cpus "$2"); shift 2 ;;
    --only-mix) peer_args+=(--only-mix); only_mix=1; shift ;;
    --only-idle) peer_args+=(--only-idle --driver "$2"); only_idle=1; idle_driver=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done

bash "$here/setup.sh" bench

dir=$BRELLOW_BUILD/bench
log "building in $dir"
configure_quietly "$dir" -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_BENCH=ON \
  -DBRELLOW_BUILD_TESTS=OFF -DBRELLOW_BUILD_TOOLS=OFF
started=$(date +%s)
build_quietly "$dir" --target brellow_bench_peers brellow_bench_engine wave_bench xwma_bench

files=$dir/files; work=$dir/work; results=$BRELLOW_ROOT/bench/results
log "making the WAV files in $files"
mkdir -p "$files" "$work" "$results"
(
  cd "$files"
  # One-shot effects at 44.1 kHz, the rate most game effects ship at.
  sox -n -r 44100 -b 16 -c 1 fx_mono16.wav synth 0.1 sine 880 fade 0 0.1 0.05
  sox -n -r 44100 -b 16 -c 2 fx_stereo16.wav synth 0.25 sine 440 sine 660 fade 0 0.25 0.1
  sox -n -r 44100 -e floating-point -b 32 -c 1 fx_mono_float.wav synth 0.1 sine 880 fade 0 0.1 0.05
  sox -n -r 44100 -e ms-adpcm -c 1 fx_mono_adpcm.wav synth 0.1 sine 880 fade 0 0.1 0.05
  # At the output's rate: voices that never resample are kept for reuse.
  sox -n -r 48000 -b 16 -c 1 fx_mono16_48k.wav synth 0.1 sine 880 fade 0 0.1 0.05
  # 10 MB of 16-bit stereo: a music-length file.
  sox -n -r 44100 -b 16 -c 2 music_stereo16.wav synth 59.44 pinknoise vol 0.3
  # The looped sound of the mixing runs.
  sox -n -r 44100 -b 16 -c 2 loop_stereo16.wav synth 1 sine 220 sine 330 vol 0.5
  # Short sounds of the million-one-shot runs.
  sox -n -r 44100 -b 16 -c 1 blip_mono16.wav synth 0.01 sine 1000
  sox -n -r 44100 -b 16 -c 2 blip_stereo16.wav synth 0.02 sine 700 sine 900
  sox -n -r 44100 -e ms-adpcm -c 1 blip_mono_adpcm.wav synth 0.01 sine 1200
)

# A private PulseAudio server with a null sink (48 kHz stereo float) for the runs on SDL's
# pulseaudio driver; stopped, with everything it started, when this script ends.
start_pulse() {
  command -v pulseaudio >/dev/null || { echo "pulseaudio missing: run scripts/setup.sh" >&2; exit 1; }
  state=$BRELLOW_BUILD/bench-pulse
  rm -rf "$state"
  mkdir -p "$state/home" "$state/run"
  chmod 700 "$state/run"
  export PULSE_SERVER=unix:$state/run/native HOME=$state/home XDG_RUNTIME_DIR=$state/run
  sink_options="format=float32le"
  source "$BRELLOW_ROOT/tests/device/private-pulse.sh"
  trap cleanup EXIT
  start_server bench
}

# run_alone NAME: one section of the peers' benchmark by itself, into NAME-run.md.
run_alone() {
  log "peers benchmark, $1 only"
  "$dir/bench/peers/brellow_bench_peers" run --files "$files" --work "$work" --out "$results" "${peer_args[@]}" \
    >"$work/$1.out"
  log "results (in $(( ($(date +%s) - started + 30) / 60 )) minutes): $results/$1-run.md"
  exit 0
}
if [ "$only_idle" = 1 ]; then
  [ "$idle_driver" = pulseaudio ] && start_pulse
  run_alone idle
fi
[ "$only_mix" = 1 ] && run_alone mixing

log "engine benchmark"
"$dir/bench/engine/brellow_bench_engine" run --files "$files" --out "$results/engine.md" "${engine_args[@]}" \
  >"$work/engine.out"
log "peers benchmark"
"$dir/bench/peers/brellow_bench_peers" run --files "$files" --work "$work" --out "$results" "${peer_args[@]}" \
  >"$work/peers.out"
if [ "$pulse" = 1 ]; then
  log "peers benchmark, the play calls, storm and idle CPU on a private PulseAudio null sink"
  start_pulse
  "$dir/bench/peers/brellow_bench_peers" run --files "$files" --work "$work" --out "$results" \
    "${peer_args[@]}" --only-storm-idle --driver pulseaudio >"$work/peers-pulseaudio.out"
  cleanup
  trap - EXIT
fi
log "wave loading against one read()"
"$dir/bench/wave/wave_bench" --benchmark_color=false >"$work/wave.out"
"$dir/bench/wave/xwma_bench" --benchmark_color=false >"$work/xwma.out"
{
  echo "# Loading a WAV file against one read() of it"
  echo
  echo "Generated by \`scripts/bench.sh\` (program \`bench/wave\`): \`LoadWaveFile\` against open + fstat +"
  echo "one \`read()\` + close into fresh memory of the same file, page cache warm, each the median of 5"
  echo "repetitions of Google Benchmark, the two sides of each size run one after the other."
  echo "The second table is the exported load (\`CreateSoundEffectInstance\` into a slot, the previous"
  echo "sound freed inside the call) with an engine running on SDL's dummy driver, against one \`read()\`"
  echo "in that same process and one in the process before it had the engine's threads; both reads"
  echo "free each buffer only after the next, as a slot keeps its sound until the new one has loaded."
  echo "The last row is measured after another slot's one-shots have played and left their voices idle."
  echo "See [load.md](load.md) for what the difference between the two reads is."
  echo
  sed -n '/^| file /,$p' "$work/wave.out"
  echo
  echo "## xWMA decoded at load"
  echo
  echo "Program \`xwma_bench\`: where the platform cannot play xWMA (FAudio), a load reads the file,"
  echo "checks its packet table and decodes it with libavcodec to 32-bit float; against one \`read()\`"
  echo "of the same file. The fixtures are 2 s tones; the last column is the decode's cost per second"
  echo "of sound."
  echo
  sed -n '/^| xWMA file /,$p' "$work/xwma.out"
} >"$results/wave.md"
log "results (in $(( ($(date +%s) - started + 30) / 60 )) minutes)"
ls -l "$results"
