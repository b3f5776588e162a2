#!/usr/bin/env python3
"""Checks an example's capture (raw float32 stereo at 48000 Hz from SDL's disk driver):
exactly one burst of sound, 0.3 s of 440 Hz at peak 0.5 on each channel.

    example_capture.py CAPTURE.raw
"""
import struct
import sys

RATE, CHANNELS = 48000, 2
data = open(sys.argv[1], "rb").read()
samples = struct.unpack("<%df" % (len(data) // 4), data[: len(data) // 4 * 4])
problems = []
for ch in range(CHANNELS):
    x = samples[ch::CHANNELS]
    loud = [i for i, v in enumerate(x) if abs(v) > 0.02]
    if not loud:
        problems.append("channel %d is silent" % ch)
        continue
    # Separate bursts: a gap of more than 50 ms inside the loud stretch.
    gaps = [b - a for a, b in zip(loud, loud[1:]) if b - a > RATE // 20]
    span = x[loud[0]: loud[-1] + 1]
    seconds = len(span) / RATE
    peak = max(abs(v) for v in span)
    crossings = sum(1 for a, b in zip(span, span[1:]) if (a < 0) != (b < 0))
    freq = crossings / 2 / seconds
    print("channel %d: %d burst(s), %.3f s, peak %.3f, %.1f Hz" % (ch, len(gaps) + 1, seconds, peak, freq))
    if gaps:
        problems.append("channel %d holds %d bursts, wanted one" % (ch, len(gaps) + 1))
    if not 0.27 <= seconds <= 0.33:
        problems.append("channel %d lasts %.3f s, wanted 0.3" % (ch, seconds))
    if not 0.45 <= peak <= 0.55:
        problems.append("channel %d peaks at %.3f, wanted 0.5" % (ch, peak))
    if not 430 <= freq <= 450:
        problems.append("channel %d at %.1f Hz, wanted 440" % (ch, freq))
if problems:
    print("FAIL: " + "; ".join(problems))
    sys.exit(1)
