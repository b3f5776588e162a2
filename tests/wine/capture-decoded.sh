#!/bin/sh
# Encodes a sweep with sox or ffmpeg into a format decoded at load, adds a sampler loop,
# plays it through the DLL under Wine (once, then looped) into the private null sink, and
# compares the sink's monitor with ffmpeg's decode of the same file.
#   capture-decoded.sh WINE_RUN HOST DLL WORKDIR CHANNELS LOOP_BEGIN LOOP_END TOOL OPTIONS...
set -eu
wine_run=$1 host=$2 dll=$3 work=$4 channels=$5 begin=$6 end=$7 tool=$8
shift 8
here=$(cd "$(dirname "$0")" && pwd)
seconds=0.3

mkdir -p "$work"
sox -V1 -r 48000 -n -b 16 -c "$channels" "$work/source.wav" synth $seconds sine 300-3000 sine 2000-500 gain -6
case $tool in
  sox) sox -V1 "$work/source.wav" "$@" "$work/encoded.wav" ;;
  ffmpeg) ffmpeg -v error -y -i "$work/source.wav" "$@" "$work/encoded.wav" ;;
  *) echo "unknown encoder $tool"; exit 2 ;;
esac
python3 "$here/analyze_decoded_capture.py" prepare "$work/encoded.wav" "$work/sound.wav" "$begin" "$end"
ffmpeg -v error -y -i "$work/sound.wav" -f f32le -c:a pcm_f32le "$work/reference.raw"
# Long enough for the file up to the loop's end and two more cycles.
loop=$(python3 -c "print(($end + 3 * ($end - $begin)) / 48000 + 0.2)")
sh "$here/record-host.sh" "$wine_run" "$host" "$dll" "$work" play-file sound.wav $seconds "$loop"
python3 "$here/analyze_decoded_capture.py" check "$work/capture.raw" "$work/reference.raw" \
  "$channels" "$begin" "$end"
