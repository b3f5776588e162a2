"""A small game loop: python -m brellow [--library PATH]

Writes a short tone under a non-ASCII name, loads it by its path (a str, as Python has
it), asks what it is, then runs a few frames: a pause menu opens and closes (a shot fired
while it is open is dropped), then the shot that is heard. Exits with 1 when a call does
not do what brellow.h says.
"""
import argparse
import math
import os
import struct
import sys
import tempfile
import time
import wave

import brellow


def write_tone(path, rate=44100, frames=13230):
    """0.3 s of a 440 Hz triangle at half scale, 16-bit mono PCM."""
    samples = bytearray()
    for i in range(frames):
        t = (i * 440 % rate) / rate
        tri = 4 * t - 1 if t < 0.5 else 3 - 4 * t
        samples += struct.pack("<h", int(tri * 16383))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(samples))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of the library file (default: search)")
    args = parser.parse_args(argv)
    try:
        lib = brellow.load(args.library)
    except brellow.LibraryNotFound as error:
        print(error, file=sys.stderr)
        return 1
    print("brellow library " + lib.version())
    problems = 0

    def expect(what, ok):
        nonlocal problems
        if not ok:
            problems += 1
            print(f"UNEXPECTED: {what} [{lib.last_error()}]")

    with tempfile.TemporaryDirectory() as scratch:
        tone = os.path.join(scratch, "brellow-py-t\u00f6ne-\u266b.wav")
        write_tone(tone)
        lib.create_engine(2)
        lib.load_file(0, tone)
        info = lib.sound_info(0)
        print(f"sound: {info.frames} frames, {info.sample_rate} Hz, {info.channels} channel(s), "
              f"{info.seconds:.3f} s")
        expect("the tone's length", info.frames == 13230 and math.isclose(info.seconds, 0.3))
        try:
            lib.load_file(1, os.path.join(scratch, "no-such-sound.wav"))
            expect("a missing file is refused", False)
        except brellow.BrellowError as error:
            print(f"missing file: {error.text}")
            expect("its code", error.code == -0x7FF8FFFE)  # 0x80070002
        lib.set_master_volume(1.0)
        expect("master volume", lib.master_volume() == 1.0)
        # frame 3 opens the pause menu, 6 fires a shot (dropped: paused), 9 closes the
        # menu, 12 fires the shot that is heard.
        for frame in range(1, 16):
            if frame == 3:
                lib.pause_all()
            if frame in (6, 12):
                lib.play(0)
            if frame == 9:
                lib.resume_all()
            time.sleep(1 / 60)
        print("playing " + tone)
        time.sleep(0.6)
        lib.stop_one_shots()
        expect("an output state", lib.output_state() in (1, 2))
        lib.shutdown()
        expect("no engine after shutdown", lib.output_state() == 0)
    print("all results as documented" if problems == 0 else f"{problems} unexpected result(s)")
    return 0 if problems == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
