#!/usr/bin/env bash
# Builds the benchmarks, makes their WAV files and runs them; the tables and the plot
# land in bench/results/. Takes about 12 minutes.
#   scripts/bench.sh [--full] [--repeats N]
#     --full      the peers' storm fires 100,000 one-shots (default 10,000) and the
#                 play-call runs are longer
#     --repeats N runs of each measurement whose median is reported (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_args=(); engine_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --full) peer_args+=(--full); engine_args+=(--full); shift ;;
    --repeats) peer_args+=(--repeats "$2"); engine_args+=(--repeats "$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done

bash "$here/setup.sh" bench

dir=$BRELLOW_BUILD/bench
log "building in $dir"
mkdir -p "$dir"
cmake -S "$BRELLOW_ROOT" -B "$dir" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_BENCH=ON \
  -DBRELLOW_BUILD_TESTS=OFF -DBRELLOW_BUILD_TOOLS=OFF >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$JOBS" --target brellow_bench_peers brellow_bench_engine >"$dir.build.log" 2>&1 \
  || { tail -40 "$dir.build.log"; exit 1; }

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
  # 10 MB of 16-bit stereo: a music-length file.
  sox -n -r 44100 -b 16 -c 2 music_stereo16.wav synth 59.44 pinknoise vol 0.3
  # The looped sound of the mixing runs.
  sox -n -r 44100 -b 16 -c 2 loop_stereo16.wav synth 1 sine 220 sine 330 vol 0.5
  # Short sounds of the million-one-shot runs.
  sox -n -r 44100 -b 16 -c 1 blip_mono16.wav synth 0.01 sine 1000
  sox -n -r 44100 -b 16 -c 2 blip_stereo16.wav synth 0.02 sine 700 sine 900
  sox -n -r 44100 -e ms-adpcm -c 1 blip_mono_adpcm.wav synth 0.01 sine 1200
)

log "engine benchmark"
"$dir/bench/engine/brellow_bench_engine" run --files "$files" --out "$results/engine.md" "${engine_args[@]}" \
  >"$work/engine.out"
log "peers benchmark"
"$dir/bench/peers/brellow_bench_peers" run --files "$files" --work "$work" --out "$results" "${peer_args[@]}" \
  >"$work/peers.out"
log "results"
ls -l "$results"
