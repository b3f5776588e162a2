#!/usr/bin/env python3
"""Measures what a sink monitor captured (raw float32 stereo at 48000 Hz):
    analyze_monitor.py CAPTURE.raw [--baseline BASELINE.raw]
Prints when the left channel's loop starts sounding, its level and pitch, and whether
the right channel carries the one-shots. With --baseline (captured before the output
went away) the loop's level and pitch must match it. Exit status 1 on a mismatch."""
import argparse
import array
import math
import sys

RATE = 48000
WINDOW = RATE // 20  # 50 ms


def load(path):
    data = array.array("f")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    if sys.byteorder != "little":
        data.byteswap()
    n = len(data) // 2
    return data[0:2 * n:2], data[1:2 * n:2]


def rms(xs):
    return math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else 0.0


def crossings_hz(xs):
    c = sum(1 for a, b in zip(xs, xs[1:]) if a < 0 <= b)
    return c * RATE / len(xs) if xs else 0.0


def measure(path):
    left, right = load(path)
    windows = len(left) // WINDOW
    lrms = [rms(left[i * WINDOW:(i + 1) * WINDOW]) for i in range(windows)]
    rrms = [rms(right[i * WINDOW:(i + 1) * WINDOW]) for i in range(windows)]
    loud = [i for i, v in enumerate(lrms) if v > 0.05]
    out = {"seconds": len(left) / RATE, "first": None, "level": 0.0, "hz": 0.0,
           "shots": 0.0, "leak": 0.0}
    if not loud:
        return out
    first = loud[0]
    out["first"] = first * WINDOW / RATE
    # The steady part: from one window after the start to the end.
    steady = left[(first + 1) * WINDOW:]
    out["level"] = rms(steady)
    out["hz"] = crossings_hz(steady)
    out["shots"] = max(rrms[first:]) if rrms[first:] else 0.0
    # How much of the left loop leaks to the right: the quietest right windows.
    quiet = sorted(rrms[first + 1:])[: max(1, (windows - first) // 4)]
    out["leak"] = max(quiet) if quiet else 0.0
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("capture")
    parser.add_argument("--baseline")
    parser.add_argument("--max-start", type=float, default=1.5,
                        help="latest start of the sound, in seconds into the capture")
    args = parser.parse_args()
    got = measure(args.capture)
    print("capture %(seconds).2f s: loop from %(first)s s, level %(level).3f, %(hz).0f Hz, "
          "one-shots peak %(shots).3f, right-channel floor %(leak).4f" % got)
    problems = []
    if got["first"] is None:
        problems.append("no sound on the left channel")
    else:
        if got["first"] > args.max_start:
            problems.append("sound started only %.2f s into the capture" % got["first"])
        if abs(got["hz"] - 800) > 40:
            problems.append("loop at %.0f Hz, not 800 Hz (pitch lost?)" % got["hz"])
        if got["shots"] < 0.05:
            problems.append("no one-shots on the right channel")
        if got["leak"] > 0.02:
            problems.append("the loop reaches the right channel (pan lost?)")
    if args.baseline and got["first"] is not None:
        base = measure(args.baseline)
        print("baseline: level %(level).3f, %(hz).0f Hz" % base)
        if base["level"] <= 0 or not 0.8 < got["level"] / base["level"] < 1.25:
            problems.append("loop level %.3f differs from %.3f before (volume lost?)"
                            % (got["level"], base["level"]))
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
