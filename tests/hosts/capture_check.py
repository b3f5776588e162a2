#!/usr/bin/env python3
"""End to end through the real library: brellow-play loads it through its C functions,
plays generated tones into SDL's disk driver (--capture), and the captured WAV is
measured: where the sound is, how loud each channel is, and at what frequency.

    capture_check.py BRELLOW_PLAY LIBRARY WORKDIR
"""

import math
import os
import struct
import subprocess
import sys

RATE = 48000  # the capture's rate, so that a tone at this rate reaches it unresampled
FAILURES = []


def write_wav(path, channels, seconds, frequency, amplitudes, rate=RATE):
    """16-bit PCM; one amplitude per channel (0 leaves the channel silent)."""
    frames = int(seconds * rate)
    data = bytearray()
    for n in range(frames):
        s = math.sin(2 * math.pi * frequency * n / rate)
        for ch in range(channels):
            data += struct.pack("<h", int(round(amplitudes[ch] * s * 32767)))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav(path):
    """Returns (rate, channels, [samples per channel]) of a WAVE_FORMAT_IEEE_FLOAT file."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack_from("<I", blob, pos + 4)[0]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", blob, pos + 8)
        elif cid == b"data":
            data = blob[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, align, bits = fmt
    if tag != 3 or bits != 32 or align != 4 * channels:
        raise ValueError(f"{path}: not float32 ({fmt})")
    if struct.unpack_from("<I", blob, 4)[0] != len(blob) - 8:
        raise ValueError(f"{path}: RIFF size does not match the file")
    values = struct.unpack(f"<{len(data) // 4}f", data)
    return rate, channels, [values[c::channels] for c in range(channels)]


def audible_region(channels, threshold=0.01):
    """(first, last) frame where any channel exceeds the threshold, or None."""
    first = last = None
    for n in range(len(channels[0])):
        if any(abs(ch[n]) > threshold for ch in channels):
            if first is None:
                first = n
            last = n
    return None if first is None else (first, last)


def measure(samples, first, last):
    """Peak and frequency (from zero crossings) over the middle of [first, last]."""
    span = last - first
    a, b = first + span // 10, last - span // 10
    part = samples[a:b]
    peak = max((abs(x) for x in part), default=0.0)
    crossings = sum(1 for i in range(1, len(part)) if (part[i - 1] < 0) != (part[i] < 0))
    seconds = len(part) / RATE
    return peak, (crossings / 2 / seconds if seconds else 0.0)


def check(name, condition, detail):
    print(f"  {'ok  ' if condition else 'FAIL'} {name}: {detail}")
    if not condition:
        FAILURES.append(name)


def close(value, expected, tolerance):
    return abs(value - expected) <= tolerance


def run(play, library, work, name, files, options, expect_status=0):
    out = os.path.join(work, name + ".captured.wav")
    if os.path.exists(out):
        os.remove(out)
    command = [play, "--library", library, "--capture", out] + options + files
    env = dict(os.environ)
    env.pop("SDL_DISKAUDIODELAY", None)  # real time, like a device
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    print(f"[{name}] {' '.join(command[1:])}\n" + "".join("    " + l + "\n" for l in result.stdout.splitlines()))
    check(f"{name} exit status", result.returncode == expect_status,
          f"{result.returncode} (wanted {expect_status}) {result.stderr.strip()}")
    return out, result


def main():
    play, library, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    mono = os.path.join(work, "mono-1000.wav")
    write_wav(mono, 1, 0.30, 1000.0, [0.5])
    stereo = os.path.join(work, "stereo-left-only.wav")
    write_wav(stereo, 2, 0.30, 750.0, [0.8, 0.0])
    short = os.path.join(work, "short-loop.wav")
    write_wav(short, 1, 0.10, 500.0, [0.5])
    unicode_name = os.path.join(work, "t\u00f6n \u266a.wav")
    write_wav(unicode_name, 1, 0.20, 1000.0, [0.5])

    # name, file, options, expected (left peak, right peak, frequency, audible seconds)
    oneshots = [
        ("centre", mono, ["--volume", "0.5"], (0.25, 0.25, 1000.0, 0.30)),
        ("octave up", mono, ["--pitch", "1"], (0.5, 0.5, 2000.0, 0.15)),
        ("octave down", mono, ["--pitch", "-1"], (0.5, 0.5, 500.0, 0.60)),
        ("pitch beyond the range is one octave", mono, ["--pitch", "2.5"], (0.5, 0.5, 2000.0, 0.15)),
        ("full left", mono, ["--pan", "-1"], (0.5, 0.0, 1000.0, 0.30)),
        ("half right", mono, ["--pan", "0.5"], (0.25, 0.5, 1000.0, 0.30)),
        ("pan beyond the range is full right", mono, ["--pan", "7"], (0.0, 0.5, 1000.0, 0.30)),
        ("stereo centre is the identity", stereo, [], (0.8, 0.0, 750.0, 0.30)),
        ("stereo full left folds right into left", stereo, ["--pan", "-1"], (0.4, 0.0, 750.0, 0.30)),
        ("non-ASCII file name", unicode_name, [], (0.5, 0.5, 1000.0, 0.20)),
    ]
    for name, wav, options, (left, right, frequency, seconds) in oneshots:
        out, _ = run(play, library, work, name, [wav], options)
        rate, count, channels = read_float_wav(out)
        check(f"{name} format", (rate, count) == (RATE, 2), f"{rate} Hz, {count} channels")
        region = audible_region(channels)
        check(f"{name} audible", region is not None, "some sound was captured")
        if region is None:
            continue
        first, last = region
        duration = (last - first + 1) / RATE
        # Exact in samples: the mixer, not the host's clock, decides the length.
        check(f"{name} length", close(duration, seconds, 0.01), f"{duration:.4f} s, wanted {seconds}")
        lp, lf = measure(channels[0], first, last)
        rp, rf = measure(channels[1], first, last)
        check(f"{name} left level", close(lp, left, 0.02), f"peak {lp:.4f}, wanted {left}")
        check(f"{name} right level", close(rp, right, 0.02), f"peak {rp:.4f}, wanted {right}")
        heard = lf if lp >= rp else rf
        check(f"{name} frequency", close(heard, frequency, frequency * 0.01), f"{heard:.1f} Hz, wanted {frequency}")

    # The looped instance plays far past its 0.1 s and is silent again after Stop.
    out, _ = run(play, library, work, "looped instance", [short], ["--loop", "1.0", "--volume", "0.5"])
    _, _, channels = read_float_wav(out)
    region = audible_region(channels)
    check("looped instance audible", region is not None, "some sound was captured")
    if region:
        first, last = region
        duration = (last - first + 1) / RATE
        check("looped instance loops", duration > 0.5, f"audible for {duration:.3f} s of a 0.1 s sound")
        tail = (len(channels[0]) - 1 - last) / RATE
        check("looped instance stops", tail > 0.1, f"{tail:.3f} s of silence after the stop")
        peak, frequency = measure(channels[0], first, last)
        check("looped instance level", close(peak, 0.25, 0.02), f"peak {peak:.4f}, wanted 0.25")
        check("looped instance frequency", close(frequency, 500.0, 5.0), f"{frequency:.1f} Hz")
        # The tone is a whole number of periods, so looping it gives one unbroken sine:
        # a gap between passes shows as a run of silent samples.
        silent = longest = 0
        for x in channels[0][first:last + 1]:
            silent = silent + 1 if abs(x) < 1e-4 else 0
            longest = max(longest, silent)
        check("looped instance has no gaps", longest <= 2, f"longest silent run {longest} samples")

    # A failed load is reported with its reason and the other file still plays.
    missing = os.path.join(work, "no-such.wav")
    out, result = run(play, library, work, "missing file", [missing, mono], [], expect_status=1)
    check("missing file reported", "80070002" in result.stdout and "no-such.wav" in result.stdout,
          "the output names the error and the file")
    _, _, channels = read_float_wav(out)
    check("missing file: the next slot plays", audible_region(channels) is not None, "sound captured")

    print("\n" + ("all checks passed" if not FAILURES else f"{len(FAILURES)} failed: {', '.join(FAILURES)}"))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
