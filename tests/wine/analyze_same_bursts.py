"""Checks that the first and the last tone of a capture are the same samples: the same
one-shot played on a fresh voice and again on a reused one.

usage: analyze_same_bursts.py RAW COUNT
RAW is 48 kHz stereo float32le; COUNT the tones played. Exits 1 with the measured
difference when the two differ by more than the sink's 16-bit steps.
"""
import array
import sys

RATE = 48000
THRESHOLD = 0.003
MIN_GAP = RATE // 25  # 40 ms of quiet between two tones


def bursts(left):
    out, start, quiet = [], None, 0
    for i, x in enumerate(left):
        if abs(x) > THRESHOLD:
            if start is None:
                start = i
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet >= MIN_GAP:
                out.append((start, i - quiet + 1))
                start, quiet = None, 0
    if start is not None:
        out.append((start, len(left) - quiet))
    return out


def main():
    raw, count = sys.argv[1], int(sys.argv[2])
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    left = samples[0::2]
    found = bursts(left)
    print(f"capture: {len(left) / RATE:.2f} s, {len(found)} tones, wanted {count}")
    if len(found) != count:
        print("FAILED: tones heard and played differ")
        return 1
    (a0, b0), (a1, b1) = found[0], found[-1]
    n = min(b0 - a0, b1 - a1)
    # The onset is where the first sample passes the threshold: the same in both when
    # the samples are the same; the best of a few shifts keeps a jitter of the threshold
    # crossing out of it.
    worst = min(max(abs(left[a0 + k] - left[a1 + k + s]) for k in range(4, n - 4)) for s in (-1, 0, 1))
    print(f"first {b0 - a0} samples, last {b1 - a1}; largest difference {worst:.5f}")
    if worst > 2e-3:
        print("FAILED: the later play is not the first one's samples")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
