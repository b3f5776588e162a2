"""Checks a capture of tones played one after another: how many there are, how long
each lasts and the level of each on the left and on the right.

usage: analyze_bursts.py RAW SECONDS LEVELS
RAW is 48 kHz stereo float32le; SECONDS the length of each tone; LEVELS the wanted
peaks, one LEFT/RIGHT pair per tone, comma-separated ("0.5/0.5,0/0.5"). Exits 1 with
the measured values when anything is off.
"""
import array
import math
import sys

RATE = 48000
BLOCK = RATE // 200  # 5 ms
THRESHOLD = 0.01
MIN_GAP_BLOCKS = 8   # 40 ms of quiet between two tones


def bursts(left, right):
    """(first, end) sample ranges of sound separated by at least MIN_GAP_BLOCKS quiet blocks."""
    loud = []
    for b in range(len(left) // BLOCK):
        lo, hi = b * BLOCK, (b + 1) * BLOCK
        loud.append(max(max(map(abs, left[lo:hi])), max(map(abs, right[lo:hi]))) > THRESHOLD)
    out, start, quiet = [], None, 0
    for b, is_loud in enumerate(loud):
        if is_loud:
            if start is None:
                start = b
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet >= MIN_GAP_BLOCKS:
                out.append((start * BLOCK, (b - quiet + 1) * BLOCK))
                start, quiet = None, 0
    if start is not None:
        out.append((start * BLOCK, (len(loud) - quiet) * BLOCK))
    return out


def level(channel, a, b):
    """The peak of a sine from its RMS over [a, b)."""
    return math.sqrt(2.0 * sum(x * x for x in channel[a:b]) / (b - a))


def main():
    raw, seconds = sys.argv[1], float(sys.argv[2])
    wanted = [tuple(map(float, pair.split("/"))) for pair in sys.argv[3].split(",")]
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    left, right = samples[0::2], samples[1::2]
    found = bursts(left, right)
    print(f"capture: {len(left) / RATE:.2f} s, {len(found)} tones, wanted {len(wanted)}")
    failed = len(found) != len(wanted)
    for i, (a, b) in enumerate(found):
        length = (b - a) / RATE
        # Measure well inside the tone, away from its edges and the 5 ms blocks.
        margin = (b - a) // 5
        got = (level(left, a + margin, b - margin), level(right, a + margin, b - margin))
        # With a tone missing or split, which measurement belongs to which play is unknown.
        want = wanted[i] if len(found) == len(wanted) else None
        print(f"tone {i + 1} at {a / RATE:.3f} s: {length:.3f} s, left {got[0]:.4f} right {got[1]:.4f}"
              + (f" (wanted {want[0]:.4f} {want[1]:.4f})" if want else ""))
        if want is None:
            continue
        if abs(length - seconds) > 0.03 + 0.05 * seconds:
            print(f"FAILED: tone {i + 1} lasts {length:.3f} s, wanted {seconds:.3f} s")
            failed = True
        for side, g, w in (("left", got[0], want[0]), ("right", got[1], want[1])):
            if abs(g - w) > 0.005 + 0.02 * w:
                print(f"FAILED: tone {i + 1} {side} {g:.4f}, wanted {w:.4f}")
                failed = True
    if len(found) != len(wanted):
        wants = ", ".join(f"{l:g}/{r:g}" for l, r in wanted)
        print(f"FAILED: {len(found)} tones heard, {len(wanted)} played (wanted {wants})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
