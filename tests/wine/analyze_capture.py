"""Checks a capture of one tone: its length, frequency and the level on each channel.

usage: analyze_capture.py RAW WANT_FREQ WANT_SECONDS WANT_LEFT_PEAK WANT_RIGHT_PEAK [LENGTH_TOLERANCE]
RAW is 48 kHz stereo float32le; the length may be off by LENGTH_TOLERANCE (default 0.02) of it. Exits 1 with the measured values when any is off.
"""
import array
import math
import sys

RATE = 48000
THRESHOLD = 0.01


def main():
    raw, want_freq, want_seconds, want_left, want_right = sys.argv[1], *map(float, sys.argv[2:6])
    length_tolerance = float(sys.argv[6]) if len(sys.argv) > 6 else 0.02
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    left, right = samples[0::2], samples[1::2]
    loud = [i for i in range(len(left)) if max(abs(left[i]), abs(right[i])) > THRESHOLD]
    if not loud:
        print(f"FAILED: nothing above {THRESHOLD} in {len(left) / RATE:.2f} s of capture")
        return 1
    first, last = loud[0], loud[-1]
    seconds = (last - first + 1) / RATE
    # Measure well inside the tone, away from its edges.
    margin = (last - first) // 5
    a, b = first + margin, last - margin
    peak = lambda ch: math.sqrt(2.0 * sum(x * x for x in ch[a:b]) / (b - a))
    got_left, got_right = peak(left), peak(right)
    ref = left if got_left >= got_right else right
    # Rising zero crossings, placed between samples by linear interpolation: whole
    # cycles between the first and the last give the frequency.
    rises = [i - 1 + ref[i - 1] / (ref[i - 1] - ref[i])
             for i in range(a + 1, b) if ref[i - 1] < 0.0 <= ref[i]]
    freq = (len(rises) - 1) * RATE / (rises[-1] - rises[0]) if len(rises) > 1 else 0.0

    print(f"capture: {len(left) / RATE:.2f} s, tone {seconds:.3f} s at {freq:.1f} Hz, "
          f"peaks left {got_left:.4f} right {got_right:.4f}")
    checks = [
        ("length", seconds, want_seconds, length_tolerance),
        ("frequency", freq, want_freq, 0.002),
        ("left peak", got_left, want_left, 0.02),
        ("right peak", got_right, want_right, 0.02),
    ]
    failed = False
    for name, got, want, tolerance in checks:
        if abs(got - want) > tolerance * want:
            print(f"FAILED: {name} {got:.4f}, wanted {want:.4f} (within {tolerance:.0%})")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
