"""Checks a capture of a tone played COUNT times: each burst's length, frequency and
level on both channels, and the time from one burst's start to the next.

usage: analyze_tone_bursts.py RAW COUNT WANT_FREQ WANT_SECONDS WANT_PEAK [WANT_CYCLE]
RAW is 48 kHz stereo float32le. Bursts are separated by at least 50 ms of quiet. The
peak is measured as sqrt(2) x the RMS inside each burst and must be within 1 %; the
length within 30 ms; the cycle (when given) within 5 ms. Exits 1 with the measured
values when any is off.
"""
import array
import math
import sys

RATE = 48000
THRESHOLD = 0.01
GAP = RATE // 20


def bursts(ch):
    out, start, quiet = [], None, 0
    for i, x in enumerate(ch):
        if abs(x) > THRESHOLD:
            if start is None:
                start = i
            quiet, end = 0, i + 1
        elif start is not None:
            quiet += 1
            if quiet >= GAP:
                out.append((start, end))
                start = None
    if start is not None:
        out.append((start, end))
    return out


def frequency(ch, a, b):
    rises = [i - 1 + ch[i - 1] / (ch[i - 1] - ch[i]) for i in range(a + 1, b) if ch[i - 1] < 0.0 <= ch[i]]
    return (len(rises) - 1) * RATE / (rises[-1] - rises[0]) if len(rises) > 1 else 0.0


def main():
    raw, count = sys.argv[1], int(sys.argv[2])
    want_freq, want_seconds, want_peak = map(float, sys.argv[3:6])
    want_cycle = float(sys.argv[6]) if len(sys.argv) > 6 else None
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    failed = False
    for name, ch in (("left", samples[0::2]), ("right", samples[1::2])):
        found = bursts(ch)
        print(f"{name}: {len(found)} bursts in {len(ch) / RATE:.2f} s")
        if len(found) != count:
            print(f"FAILED: {name} has {len(found)} bursts, want {count}")
            failed = True
            continue
        for n, (first, last) in enumerate(found):
            seconds = (last - first) / RATE
            margin = (last - first) // 10
            a, b = first + margin, last - margin
            peak = math.sqrt(2.0 * sum(x * x for x in ch[a:b]) / (b - a))
            freq = frequency(ch, a, b)
            cycle = (first - found[n - 1][0]) / RATE if n > 0 else None
            print(f"  burst {n}: {seconds:.3f} s at {freq:.2f} Hz, peak {peak:.4f}"
                  + (f", {cycle:.4f} s after the one before" if cycle is not None else ""))
            if abs(seconds - want_seconds) > 0.03 or abs(freq - want_freq) > 0.5 \
                    or abs(peak - want_peak) > 0.01 * want_peak \
                    or (cycle is not None and want_cycle is not None and abs(cycle - want_cycle) > 0.005):
                print(f"FAILED: want {want_seconds} s at {want_freq} Hz, peak {want_peak}"
                      + (f", cycle {want_cycle} s" if want_cycle is not None else ""))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
