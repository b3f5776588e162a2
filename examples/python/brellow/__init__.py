"""brellow from Python: the library's C functions through ctypes (standard library only).

    import brellow
    lib = brellow.load()             # finds the installed library, or raises
    lib.create_engine(8)
    lib.load_file(0, "boom.wav")     # raises brellow.BrellowError with the reason
    lib.play(0, volume=0.8)

Which library file: the `path` given to load(), else $BRELLOW_LIBRARY, else the system's
search path by the soname (libbrellow.so.0 on Linux, brellow.dll on Windows, which a game
ships next to itself) and then by the development name (libbrellow.so).
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = ["load", "Brellow", "BrellowError", "LibraryNotFound", "SoundInfo", "ALL_SLOTS"]

ALL_SLOTS = 0xFFFFFFFF


class LibraryNotFound(OSError):
    """The brellow shared library could not be found or loaded."""


class BrellowError(RuntimeError):
    """A call the library refused: `code` is its HRESULT (negative), `text` its reason."""

    def __init__(self, call, code, text):
        super().__init__(f"{call}: {text} (code 0x{code & 0xFFFFFFFF:08X})")
        self.call, self.code, self.text = call, code, text


class SoundInfo(ctypes.Structure):
    """BrellowSoundInfoData: `size` first, so the record can grow."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("format_tag", ctypes.c_uint32),
        ("channels", ctypes.c_uint32),
        ("sample_rate", ctypes.c_uint32),
        ("bits_per_sample", ctypes.c_uint32),
        ("loop_start", ctypes.c_uint32),
        ("loop_length", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("frames", ctypes.c_uint64),
        ("seconds", ctypes.c_double),
    ]


def _candidates(path):
    if path:
        return [path]
    if os.environ.get("BRELLOW_LIBRARY"):
        return [os.environ["BRELLOW_LIBRARY"]]
    if os.name == "nt":
        return ["brellow.dll"]
    names = ["libbrellow.so.0", "libbrellow.so"]
    found = ctypes.util.find_library("brellow")
    return names + ([found] if found and found not in names else [])


def load(path=None):
    """The library, bound; raises LibraryNotFound saying where it looked."""
    tried = []
    for candidate in _candidates(path):
        try:
            return Brellow(ctypes.CDLL(candidate))
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise LibraryNotFound(
        "the brellow library was not found: tried " + "; ".join(tried) +
        ". Install it (the .deb, or cmake --install), or set BRELLOW_LIBRARY to the file's path")


class Brellow:
    """The C functions with their exact C types, and a Pythonic layer over them that
    raises BrellowError where the C call reports a failure."""

    def __init__(self, lib):
        self.lib = lib
        u32, f64, i32, vp = ctypes.c_uint32, ctypes.c_double, ctypes.c_int32, ctypes.c_void_p
        signatures = {
            "CreateAudioEngine": (i32, [u32]),
            "CreateSoundEffectInstance": (i32, [u32, vp]),
            "SoundEffectPlayVolPtchPan": (None, [u32, f64, f64, f64]),
            "SoundEffectInstanceSetVolume": (None, [u32, f64]),
            "SoundEffectInstanceSetPitch": (None, [u32, f64]),
            "SoundEffectInstanceSetPan": (None, [u32, f64]),
            "SoundEffectInstancePlay": (None, [u32]),
            "SoundEffectInstancePause": (None, [u32]),
            "SoundEffectInstanceResume": (None, [u32]),
            "SoundEffectInstanceStop": (None, [u32]),
            "BrellowEnd": (None, []),
            # The library's own texts: read, never freed (c_char_p copies them).
            "BrellowLastError": (ctypes.c_char_p, []),
            "BrellowInstanceState": (i32, [u32]),
            "BrellowLoadFromMemory": (i32, [u32, vp, ctypes.c_uint64]),
            "BrellowVersion": (ctypes.c_char_p, []),
            # UTF-8 paths: a Python str is encoded here, never handed over as wchar_t.
            "BrellowLoadFileUtf8": (i32, [u32, ctypes.c_char_p]),
            "BrellowLastErrorCode": (i32, []),
            "BrellowCopyLastError": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
            "BrellowSetMasterVolume": (None, [f64]),
            "BrellowGetMasterVolume": (f64, []),
            "BrellowPauseAll": (None, []),
            "BrellowResumeAll": (None, []),
            "BrellowStopOneShots": (None, [u32]),
            "BrellowSoundInfo": (i32, [u32, ctypes.POINTER(SoundInfo)]),
            "BrellowShutdown": (None, []),
            "BrellowOutputState": (i32, []),
        }
        for name, (restype, argtypes) in signatures.items():
            try:
                function = getattr(lib, name)
            except AttributeError:
                raise LibraryNotFound(f"{lib._name} lacks {name}: it is older than these bindings") from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    # -- texts and failures
    def last_error(self):
        return self.BrellowLastError().decode("utf-8", "replace")

    def version(self):
        return self.BrellowVersion().decode("ascii")

    def _check(self, call):
        code = self.BrellowLastErrorCode()
        if code != 0:
            raise BrellowError(call, code, self.last_error())

    # -- the calls, raising on failure
    def create_engine(self, slots):
        self.CreateAudioEngine(slots)
        self._check("CreateAudioEngine")

    def load_file(self, slot, path):
        self.BrellowLoadFileUtf8(slot, os.fsencode(path) if os.name != "nt" else str(path).encode("utf-8"))
        self._check("BrellowLoadFileUtf8")

    def load_bytes(self, slot, data):
        block = ctypes.create_string_buffer(bytes(data), len(data))
        self.BrellowLoadFromMemory(slot, ctypes.cast(block, ctypes.c_void_p), len(data))
        self._check("BrellowLoadFromMemory")

    def play(self, slot, volume=1.0, pitch=0.0, pan=0.0):
        self.SoundEffectPlayVolPtchPan(slot, volume, pitch, pan)
        self._check("SoundEffectPlayVolPtchPan")

    def sound_info(self, slot):
        info = SoundInfo()
        info.size = ctypes.sizeof(SoundInfo)
        self.BrellowSoundInfo(slot, ctypes.byref(info))
        self._check("BrellowSoundInfo")
        return info

    def set_master_volume(self, volume):
        self.BrellowSetMasterVolume(volume)
        self._check("BrellowSetMasterVolume")

    def master_volume(self):
        return self.BrellowGetMasterVolume()

    def pause_all(self):
        self.BrellowPauseAll()
        self._check("BrellowPauseAll")

    def resume_all(self):
        self.BrellowResumeAll()
        self._check("BrellowResumeAll")

    def stop_one_shots(self, slot=ALL_SLOTS):
        self.BrellowStopOneShots(slot)
        self._check("BrellowStopOneShots")

    # -- the output, and leaving
    def output_state(self):
        """0 no engine, 1 silent (no output device), 2 playing, 3 lost and being reopened."""
        return self.BrellowOutputState()

    def shutdown(self):
        """Everything stops and the output closes; call it before unloading or exiting."""
        self.BrellowShutdown()
