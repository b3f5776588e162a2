-- A small game loop that drives brellow from LuaJIT through its FFI.
--
--   luajit brellow_example.lua [LIBRARY]
--
-- It writes a short tone of its own under a non-ASCII name, loads it by its UTF-8 path,
-- asks what it is, and runs a few frames of a "game": a pause menu that opens and closes
-- (a shot fired while it is open is dropped), then the shot that is heard. It exits with 1
-- and the library's reason when a call does not do what brellow.h says.
--
-- Which file is loaded: LIBRARY when given, else $BRELLOW_LIBRARY, else the soname
-- libbrellow.so.0 (the name a game ships next to itself; plain "brellow" would look for
-- libbrellow.so, which only a development install has).
local ffi = require("ffi")

ffi.cdef [[
typedef struct BrellowSoundInfoData {
    uint32_t size, formatTag, channels, sampleRate, bitsPerSample, loopStart, loopLength, reserved;
    uint64_t frames;
    double seconds;
} BrellowSoundInfoData;
int32_t CreateAudioEngine(uint32_t count);
int32_t BrellowLoadFileUtf8(uint32_t slot, const char* path);
void SoundEffectPlayVolPtchPan(uint32_t slot, double volume, double pitch, double pan);
const char* BrellowLastError(void);
int32_t BrellowLastErrorCode(void);
size_t BrellowCopyLastError(char* buffer, size_t size);
const char* BrellowVersion(void);
void BrellowSetMasterVolume(double volume);
double BrellowGetMasterVolume(void);
void BrellowPauseAll(void);
void BrellowResumeAll(void);
void BrellowStopOneShots(uint32_t slot);
int32_t BrellowSoundInfo(uint32_t slot, BrellowSoundInfoData* info);
int32_t BrellowOutputState(void);
void BrellowShutdown(void);
int usleep(unsigned int usec);
]]

local path = arg[1] or os.getenv("BRELLOW_LIBRARY") or "libbrellow.so.0"
local ok, lib = pcall(ffi.load, path)
if not ok then
  io.stderr:write("cannot load the brellow library (" .. path .. "): " .. tostring(lib) .. "\n")
  os.exit(1)
end

local problems = 0
-- The library owns its texts: ffi.string copies them, nothing is freed.
local function last_error() return ffi.string(lib.BrellowLastError()) end
local function expect(what, ok_, detail)
  if not ok_ then
    problems = problems + 1
    print("UNEXPECTED: " .. what .. (detail and (": " .. detail) or "") .. " [" .. last_error() .. "]")
  end
end
local function sleep(seconds) ffi.C.usleep(math.floor(seconds * 1e6)) end

-- 0.3 s of a 440 Hz triangle at half scale, 16-bit mono PCM at 44100 Hz.
local function write_tone(file)
  local rate, frames = 44100, 13230
  local function le(v, n)
    local t = {}
    for i = 1, n do t[i] = string.char(bit.band(bit.rshift(v, 8 * (i - 1)), 0xFF)) end
    return table.concat(t)
  end
  local f = assert(io.open(file, "wb"))
  f:write("RIFF", le(36 + frames * 2, 4), "WAVEfmt ", le(16, 4), le(1, 2), le(1, 2), le(rate, 4),
          le(rate * 2, 4), le(2, 2), le(16, 2), "data", le(frames * 2, 4))
  local samples = {}
  for i = 0, frames - 1 do
    local t = (i * 440 % rate) / rate
    local tri = t < 0.5 and 4 * t - 1 or 3 - 4 * t
    samples[#samples + 1] = le(bit.band(math.floor(tri * 16383), 0xFFFF), 2)
  end
  f:write(table.concat(samples))
  f:close()
end

print("brellow library " .. ffi.string(lib.BrellowVersion()))
local dir = os.getenv("TMPDIR") or "/tmp"
local tone = dir .. "/brellow-lua-t\xC3\xB6ne-\xE2\x99\xAB.wav"
write_tone(tone)

expect("CreateAudioEngine(2)", lib.CreateAudioEngine(2) == 1)
-- 1: no sound device (the game plays on, silently, and the library keeps looking), 2: playing.
local output = lib.BrellowOutputState()
expect("an output state", output == 1 or output == 2)
print(output == 1 and "no sound device: playing silently" or "playing to the sound device")
expect("load by UTF-8 path", lib.BrellowLoadFileUtf8(0, tone) == 0)
local info = ffi.new("BrellowSoundInfoData")
info.size = ffi.sizeof(info)
expect("BrellowSoundInfo", lib.BrellowSoundInfo(0, info) == 0)
print(string.format("sound: %d frames, %d Hz, %d channel(s), %.3f s",
                    tonumber(info.frames), info.sampleRate, info.channels, info.seconds))
expect("the tone's length", tonumber(info.frames) == 13230 and math.abs(info.seconds - 0.3) < 1e-9)

-- A failure, told by code and copied text.
expect("a missing file is refused", lib.BrellowLoadFileUtf8(1, dir .. "/no-such-sound.wav") == -1)
expect("its code", lib.BrellowLastErrorCode() == bit.tobit(0x80070002))
local needed = tonumber(lib.BrellowCopyLastError(nil, 0))
local buffer = ffi.new("char[?]", needed + 1)
lib.BrellowCopyLastError(buffer, needed + 1)
expect("the copied text", ffi.string(buffer) == last_error())
print("missing file: " .. ffi.string(buffer))

lib.BrellowSetMasterVolume(1.0)
expect("master volume", lib.BrellowGetMasterVolume() == 1.0)

-- The game: frame 3 opens the pause menu, frame 6 fires a shot (dropped: paused),
-- frame 9 closes the menu, frame 12 fires the shot that is heard.
for frame = 1, 15 do
  if frame == 3 then lib.BrellowPauseAll() end
  if frame == 6 or frame == 12 then lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0) end
  if frame == 9 then lib.BrellowResumeAll() end
  expect("frame " .. frame, last_error() == "")
  sleep(1 / 60)
end
print("playing " .. tone)
sleep(0.6)
lib.BrellowStopOneShots(0xFFFFFFFF)
expect("BrellowStopOneShots(all)", last_error() == "")
-- Before the game exits or unloads the library: everything stops and the output closes.
lib.BrellowShutdown()
expect("no engine after BrellowShutdown", lib.BrellowOutputState() == 0)
os.remove(tone)

print(problems == 0 and "all results as documented" or (problems .. " unexpected result(s)"))
os.exit(problems == 0 and 0 or 1)
