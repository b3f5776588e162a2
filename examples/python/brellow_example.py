#!/usr/bin/env python3
"""Drives the brellow library from Python through ctypes (standard library only).

    python3 brellow_example.py [--library PATH] [FILE.wav]

Without a file it writes a short tone of its own (under a non-ASCII name, to show
that paths travel as UTF-16). It calls every exported function, prints what each
returned, and exits with status 1 if any result differs from what the header
documents, so it doubles as a smoke test of a built library.
"""

import argparse
import ctypes
import math
import os
import struct
import sys
import tempfile
import time
import wave


# The bindings are the package beside this file (`pip install examples/python` installs it).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brellow  # noqa: E402


def find_library(explicit):
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["brellow.dll"] if os.name == "nt" else ["libbrellow.so.0", "libbrellow.so"]
    for directory in (os.environ.get("BRELLOW_LIBRARY_DIR", ""), here):
        for name in names:
            candidate = os.path.join(directory, name)
            if directory and os.path.exists(candidate):
                return candidate
    return names[0]  # let the system's search path decide


class Example(brellow.Brellow):
    """The package's bindings, with the two loads this example shows as the raw C calls
    (their results checked by hand rather than raised)."""

    def __init__(self, path):
        super().__init__(ctypes.CDLL(path))

    def load(self, slot, path):
        # A UTF-16 path: wchar_t on Windows, char16_t elsewhere. ctypes' c_wchar is
        # 32-bit on Linux, so the bytes are built by hand.
        encoded = ctypes.create_string_buffer(path.encode("utf-16-le") + b"\0\0")
        return self.CreateSoundEffectInstance(slot, ctypes.cast(encoded, ctypes.c_void_p))

    def load_block(self, slot, data):
        """A WAV file held in memory; the library keeps its own copy."""
        block = ctypes.create_string_buffer(data, len(data))
        return self.BrellowLoadFromMemory(slot, ctypes.cast(block, ctypes.c_void_p), len(data))


def write_tone(path, seconds=0.4, frequency=660.0, rate=44100):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        fade = rate // 100
        samples = bytearray()
        for n in range(frames):
            envelope = min(1.0, n / fade, (frames - 1 - n) / fade)
            value = 0.5 * envelope * math.sin(2 * math.pi * frequency * n / rate)
            samples += struct.pack("<h", int(round(value * 32767)))
        w.writeframes(bytes(samples))


class Checker:
    def __init__(self, api):
        self.api = api
        self.problems = 0

    def call(self, text, result, expect_result=None, expect_error=None):
        """expect_error: "" for success, a substring for a failure, True for any failure."""
        error = self.api.last_error()
        shown = f" = {result}" if result is not None else ""
        print(f"{text}{shown}" + (f"   [{error}]" if error else ""))
        ok = expect_result is None or result == expect_result
        if expect_error == "":
            ok = ok and error == ""
        elif expect_error is True:
            ok = ok and error != ""
        elif expect_error is not None:
            ok = ok and expect_error in error
        if not ok:
            self.problems += 1
            print(f"  UNEXPECTED: wanted result {expect_result!r}, error {expect_error!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of libbrellow.so / brellow.dll")
    parser.add_argument("file", nargs="?", help="a WAV file to play (default: a tone of our own)")
    args = parser.parse_args()

    api = Example(find_library(args.library))
    c = Checker(api)
    with tempfile.TemporaryDirectory() as scratch:
        sound = args.file or os.path.join(scratch, "tön-ß.wav")
        if not args.file:
            write_tone(sound)
        missing = os.path.join(scratch, "missing.wav")

        version = api.BrellowVersion().decode("ascii")
        c.call("BrellowVersion()", version, None, "")
        if len(version.split(".")) != 3:
            c.problems += 1
            print(f"  UNEXPECTED: version {version!r} is not MAJOR.MINOR.PATCH")

        # Before any engine there is nothing to load into.
        c.call("CreateSoundEffectInstance(0) before any engine", api.load(0, sound), -1, True)
        c.call("CreateAudioEngine(2)", api.CreateAudioEngine(2), 1, "")
        c.call(f"CreateSoundEffectInstance(0, {os.path.basename(sound)!r})", api.load(0, sound), 0, "")
        c.call("CreateSoundEffectInstance(1, 'missing.wav')", api.load(1, missing), -1,
               "80070002) to load from .wav file")
        c.call("  ... and says why", None, None, "the file does not exist")

        api.SoundEffectPlayVolPtchPan(0, 0.8, 0.5, -0.25)
        c.call("SoundEffectPlayVolPtchPan(0, 0.8, 0.5, -0.25)", None, None, "")
        api.SoundEffectInstanceSetVolume(0, 0.5)
        c.call("SoundEffectInstanceSetVolume(0, 0.5)", None, None, "")
        api.SoundEffectInstanceSetPitch(0, -0.5)
        c.call("SoundEffectInstanceSetPitch(0, -0.5)", None, None, "")
        api.SoundEffectInstanceSetPan(0, 0.75)
        c.call("SoundEffectInstanceSetPan(0, 0.75)", None, None, "")
        # The state is 1 playing, 2 paused, 0 stopped; a silent engine (no audio device)
        # never plays, so there it stays 0.
        c.call("BrellowInstanceState(0)", api.BrellowInstanceState(0), 0, "")
        api.SoundEffectInstancePlay(0)
        c.call("SoundEffectInstancePlay(0)", None, None, "")
        playing = api.BrellowInstanceState(0)
        c.call("BrellowInstanceState(0)", playing, None, "")
        if playing not in (0, 1):
            c.problems += 1
            print(f"  UNEXPECTED: state {playing} after Play")
        time.sleep(0.3)
        api.SoundEffectInstancePause(0)
        c.call("SoundEffectInstancePause(0)", None, None, "")
        c.call("BrellowInstanceState(0)", api.BrellowInstanceState(0), 2 if playing else 0, "")
        api.SoundEffectInstanceResume(0)
        c.call("SoundEffectInstanceResume(0)", None, None, "")
        time.sleep(0.3)
        api.SoundEffectInstanceStop(0)
        c.call("SoundEffectInstanceStop(0)", None, None, "")
        c.call("BrellowInstanceState(0)", api.BrellowInstanceState(0), 0, "")
        c.call("BrellowInstanceState(1) on the empty slot", api.BrellowInstanceState(1), -1, "is empty")

        # The same file from memory, as a host that packs its assets would load it.
        with open(sound, "rb") as f:
            packed = f.read()
        c.call("BrellowLoadFromMemory(1, <the file's bytes>)", api.load_block(1, packed), 1, "")
        api.SoundEffectPlayVolPtchPan(1, 0.5, 0, 0)
        c.call("SoundEffectPlayVolPtchPan(1, 0.5, 0, 0)", None, None, "")
        c.call("BrellowLoadFromMemory(1, b'hello')", api.load_block(1, b"hello"), -1,
               "to load from memory (5 bytes): it is 5 bytes long")

        # Slot 9 does not exist.
        api.SoundEffectPlayVolPtchPan(9, 1, 0, 0)
        c.call("SoundEffectPlayVolPtchPan(9) past the last slot", None, None, True)

        # A new engine keeps slot 0; its next play reloads it from the same file.
        c.call("CreateAudioEngine(1)", api.CreateAudioEngine(1), 1, "")
        api.SoundEffectPlayVolPtchPan(0, 1, 0, 0)
        c.call("SoundEffectPlayVolPtchPan(0) after the new engine", None, None, "")

        api.BrellowEnd()
        c.call("BrellowEnd()", None, None, "")
        api.SoundEffectPlayVolPtchPan(0, 1, 1, 0.5)
        c.call("SoundEffectPlayVolPtchPan(0) after BrellowEnd", None, None, "")
        time.sleep(0.5)

        # What a host calls before it unloads the library or exits: every sound stops,
        # the output closes and the audio threads end. Later calls find no engine.
        api.BrellowShutdown()
        c.call("BrellowShutdown()", None, None, "")
        api.SoundEffectPlayVolPtchPan(0, 1, 0, 0)
        c.call("SoundEffectPlayVolPtchPan(0) after BrellowShutdown", None, None, "No audio engine")

    print("all results as documented" if c.problems == 0 else f"{c.problems} unexpected result(s)")
    return 0 if c.problems == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
