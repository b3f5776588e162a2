#!/usr/bin/env python3
"""brellow-play's option handling, run as a user runs it.

    brellow_play_options.py BRELLOW_PLAY LIBRARY WORKDIR

Each case runs the program with some arguments and checks its exit status, what it
printed, and which files it left. Runs that play use a 50 ms tone; the test command
points SDL at its disk driver, so nothing is heard.
"""

import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

BANNER = "You are using the SDL disk i/o audio driver"


def write_tone(path, seconds=0.05, rate=44100):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(seconds * rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * n / rate)))
                               for n in range(frames)))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    program, library, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tone = os.path.join(work, "tone.wav")
    write_tone(tone)
    dash = os.path.join(work, "-x.wav")
    write_tone(dash)
    before = digest(tone)
    out_wav = os.path.join(work, "out.wav")
    folder = os.path.join(work, "a-folder")
    os.makedirs(folder)
    lib = "--library=" + library

    # name, arguments, exit status, texts that must appear, texts that must not
    # (stdout and stderr together), and whether it got as far as playing.
    cases = [
        ("unknown short option", ["-x", tone], 64, ["unknown option -x"], [], False),
        ("unknown long option", ["--bogus", tone], 64, ["unknown option --bogus"], [], False),
        ("value with =", [lib, "--volume=2", tone], 0, ["volume 2 pitch 0"], ["outside"], True),
        ("value apart", [lib, "--volume", "2", tone], 0, ["volume 2 pitch 0"], [], True),
        ("option after the file", [lib, tone, "--pan", "0.5"], 0, ["pan 0.5"], [], True),
        ("a file that starts with -", [lib, "--", dash], 0, ["loaded " + dash], [], True),
        ("missing value", [lib, tone, "--volume"], 64, ["--volume needs a value"], [], False),
        ("not a number", [lib, "--pitch", "high", tone], 64, ["--pitch needs a number"], [], False),
        ("pitch clamped", [lib, "--pitch", "5", tone], 0,
         ["--pitch 5 is outside -1..1: it plays as 1", "volume 1 pitch 1 pan 0"], [], True),
        ("pan clamped", [lib, "--pan=-7", tone], 0, ["--pan -7 is outside -1..1: it plays as -1"], [], True),
        ("volume clamped", [lib, "--volume", "1e300", tone], 0,
         ["--volume 1e+300 is outside -1.67772e+07..1.67772e+07: it plays as 1.67772e+07"], [], True),
        ("volume inf", [lib, "--volume", "inf", tone], 64, ["--volume needs a finite number, not \"inf\""], [], False),
        ("volume nan", [lib, "--volume=nan", tone], 64, ["--volume needs a finite number"], [], False),
        ("pan -infinity", [lib, "--pan", "-infinity", tone], 64, ["--pan needs a finite number"], [], False),
        ("volume overflow", [lib, "--volume", "1e999", tone], 64, ["--volume needs a finite number"], [], False),
        ("loop inf", [lib, "--loop", "inf", tone], 64, ["--loop needs a finite number"], [], False),
        ("oneshots inf", [lib, "--oneshots", "inf", tone], 64, ["--oneshots needs a finite number"], [], False),
        ("oneshots fraction", [lib, "--oneshots", "1.5", tone], 64, ["--oneshots needs a whole number"], [], False),
        ("capture onto a folder", [lib, "--capture", folder, tone], 64, ["is a folder"], [], False),
        ("capture onto the input", [lib, "--capture", tone, tone], 64, ["is the input", "never overwritten"], [], False),
        ("capture where nothing can be written", [lib, "--capture", os.path.join(work, "no", "such", "x.wav"), tone],
         64, ["cannot write --capture"], [], False),
        ("capture", [lib, "--capture=" + out_wav, tone], 0, ["captured"], [BANNER, "CRITICAL"], True),
        ("no file", [lib], 64, ["usage: brellow-play"], [], False),
    ]

    problems = 0
    for name, args, status, wanted, unwanted, plays in cases:
        run = subprocess.run([program] + args, capture_output=True, text=True, timeout=60)
        text = run.stdout + run.stderr
        bad = []
        if run.returncode != status:
            bad.append(f"exit status {run.returncode}, wanted {status}")
        bad += [f"no {w!r}" for w in wanted if w not in text]
        bad += [f"printed {u!r}" for u in unwanted if u in text]
        if ("CreateAudioEngine(" in text) != plays:
            bad.append("it played" if not plays else "it did not play")
        print(("ok   " if not bad else "FAIL ") + name)
        if bad:
            problems += 1
            print("     " + "; ".join(bad))
            print("     " + text.replace("\n", "\n     "))

    # What the failed captures left behind: nothing new, and the input as it was.
    if digest(tone) != before:
        problems += 1
        print("FAIL the input file changed")
    if not os.path.isdir(folder) or os.listdir(folder):
        problems += 1
        print("FAIL the folder given to --capture changed")
    leftovers = [n for n in os.listdir(work) if ".raw-" in n]
    if leftovers:
        problems += 1
        print(f"FAIL temporary capture files left: {leftovers}")
    with open(out_wav, "rb") as f:
        head = f.read(12)
    if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        problems += 1
        print("FAIL the capture is not a WAV file")

    # --help names every option.
    helptext = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    missing = [o for o in ["--volume", "--pitch", "--pan", "--oneshots", "--interval", "--loop",
                           "--capture", "--library", "--probe", "--help"]
               if o not in helptext.stdout]
    if helptext.returncode != 0 or missing:
        problems += 1
        print(f"FAIL --help: status {helptext.returncode}, missing {missing}")
    else:
        print("ok   --help names every option")

    print("every case as expected" if not problems else f"{problems} case(s) not as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
