"""Checks a capture of a sectioned file played looped, stopped, then fired once.

usage: analyze_loop_capture.py RAW FIRST END
RAW is 48 kHz stereo float32le. The file has ten sections of 960 frames, each opened
by a burst of 96 + 48 * section frames. The looped play must give sections 0 .. END-1
once, then FIRST .. END-1 over and over; the one-shot 0 .. 9 once. Exits 1 otherwise.
"""
import array
import sys

RATE = 48000
THRESHOLD = 0.01
SECTIONS, SECTION_FRAMES = 10, 960


def bursts(samples):
    out = []
    quiet = 10 ** 9
    for i, x in enumerate(samples):
        if abs(x) <= THRESHOLD:
            quiet += 1
            continue
        if quiet >= 200:
            out.append([i, i + 1])
        else:
            out[-1][1] = i + 1
        quiet = 0
    return out


def section(burst):
    steps = (burst[1] - burst[0] - 96) / 48
    n = round(steps)
    return n if 0 <= n < SECTIONS and abs(steps - n) <= 0.25 else None


def looped(first, end, count):
    out = list(range(end))[:count]
    while len(out) < count:
        out += list(range(first, end))
    return out[:count]


def main():
    raw, first, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    left = samples[0::2]
    passages = []
    last_end = None
    for b in bursts(left):
        if last_end is None or b[0] - last_end > 0.08 * RATE:
            passages.append([])
        passages[-1].append(b)
        last_end = b[1]
    if len(passages) != 2:
        print(f"FAILED: {len(passages)} passages, wanted the looped play and the one-shot")
        return 1
    # The stop may cut the looped play's last burst.
    heard = [section(b) for b in passages[0][:-1]]
    once = [section(b) for b in passages[1]]
    region = end - first
    print(f"looped: {heard}")
    print(f"once: {once}")
    failed = False
    if len(heard) < end + 3 * region:
        print(f"FAILED: {len(heard)} bursts, the region should repeat at least 3 times")
        failed = True
    elif heard != looped(first, end, len(heard)):
        print(f"FAILED: wanted {looped(first, end, len(heard))}")
        failed = True
    else:
        period = passages[0][end + region][0] - passages[0][end][0]
        if abs(period - region * SECTION_FRAMES) > 2:
            print(f"FAILED: period {period} frames, wanted {region * SECTION_FRAMES}")
            failed = True
    if once != list(range(SECTIONS)):
        print("FAILED: the one-shot must play the whole file once")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
