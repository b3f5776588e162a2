/*
 * Puts several audio back ends, and two peers that play nothing, behind one Peer interface so that
 * the same benchmark calls can drive each of them. MakePeer turns a name into an unopened peer;
 * Open comes next, then Load or PrepareOneShot before Play, or StartLoops for sustained voices.
 * Three exported functions stand in front of FAudio and SDL, forward to the real ones and feed
 * process-wide counters: the set of live source voices, the bytes mixed and a ring of timed
 * passes. The accessors in the bench namespace read those counters, and some peers report them as
 * their own figures. Host threads share the set under a mutex, while the audio thread publishes
 * its figures through atomics.
 */
#include "peers.h"

#include "measure.h"
#include "wav_info.h"

#include <brellow.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <FAudio.h>
#include <SDL.h>
#include <SDL_mixer.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <vector>

// Source voices are counted where every FAudio user creates and destroys them: these
// definitions in the executable take the place of the platform's own for the whole
// process (this library's included) and forward to them.
namespace {
// Guards g_sourceVoices alone. It is held for the set operation and released before or taken after
// the forwarded platform call, so it never nests with a lock inside FAudio.
std::mutex g_voiceMutex;
// Never destroyed: at exit a library's own teardown destroys its voices after this
// executable's static objects are gone (this library's does, from its unload hook).
std::unordered_set<void*>& g_sourceVoices = *new std::unordered_set<void*>;

// RTLD_NEXT finds the definition that follows this executable in the search order. A plain call by
// name would come back to the wrapper itself and recurse without end. Fn has to be the exact
// function pointer type, since the cast checks nothing.
template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" uint32_t FAudio_CreateSourceVoice(FAudio* audio, FAudioSourceVoice** voice,
                                             const FAudioWaveFormatEx* format, uint32_t flags,
                                             float maxRatio, FAudioVoiceCallback* callback,
                                             const FAudioVoiceSends* sends,
                                             const FAudioEffectChain* effects) {
    using Fn = decltype(&FAudio_CreateSourceVoice);
    // A function-local static is looked up once, on the first call, and its initialisation is
    // thread-safe, so later calls pay no dlsym.
    static const Fn next = Next<Fn>("FAudio_CreateSourceVoice");
    const uint32_t hr = next(audio, voice, format, flags, maxRatio, callback, sends, effects);
    // Zero is success. A failed creation leaves the set as it was, and the platform's result goes
    // back to the caller unchanged either way.
    if (hr == 0 && voice && *voice) {
        std::lock_guard<std::mutex> lock(g_voiceMutex);
        g_sourceVoices.insert(*voice);
    }
    return hr;
}

// Frames are counted where every SDL-based library hands its mix to the device: the
// device's callback, wrapped here. SDL_mixer's chunk size decides how many frames the
// dummy driver asks for per second, so figures per second would not compare.
// Each callback's CPU time on the audio thread is kept too: everything a library does
// to mix runs inside it, and the thread's own clock leaves out the time it was not
// running, so other work on the machine moves it far less than the process's clock.
namespace {
// Stays at -1 until a device has been opened through the wrapper, which lets SdlRenderedFrames
// tell "nothing is counted" from "no frames yet".
std::atomic<int64_t> g_sdlBytes{-1};
std::atomic<int> g_sdlFrameBytes{0};
// The callback the library asked for. Non-null also means that a device is already wrapped, so
// later opens pass straight through.
SDL_AudioCallback g_sdlCallback = nullptr;

// A ring of the latest passes, written by the audio thread alone; ten minutes of 10 ms
// passes, far more than one measuring window.
constexpr size_t kPassRing = size_t(1) << 16;
// Pass n lives in slot n % 65536, so pass 65536 overwrites pass 0. g_passCount is the number of
// passes written so far and is not reduced on wrapping.
bench::PassSample g_passes[kPassRing];
std::atomic<uint64_t> g_passCount{0};

// Runs on the audio thread in place of the library's callback. The two clock readings enclose
// nothing but the forwarded call, so the bookkeeping below is not charged to the library.
void SDLCALL CountingCallback(void* userdata, Uint8* stream, int len) {
    const int64_t cpu0 = bench::ThreadCpuNs();
    g_sdlCallback(userdata, stream, len);
    const int64_t cpu1 = bench::ThreadCpuNs();
    // Relaxed is enough here because this thread is the only writer of the count.
    const uint64_t n = g_passCount.load(std::memory_order_relaxed);
    g_passes[n % kPassRing] = bench::PassSample{cpu1 - cpu0, len};
    // The release store comes after the slot is filled, so a reader that gets n + 1 from SdlPasses
    // also sees the finished sample n. Raising the count first could expose a half-written slot.
    g_passCount.store(n + 1, std::memory_order_release);
    g_sdlBytes.fetch_add(len, std::memory_order_relaxed);
}
}  // namespace

extern "C" SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                                 SDL_AudioSpec* obtained, int allowed_changes) {
    using Fn = decltype(&SDL_OpenAudioDevice);
    static const Fn next = Next<Fn>("SDL_OpenAudioDevice");
    // Capture devices, devices without a callback (fed by queueing) and any open after the first
    // wrapped one are forwarded untouched.
    if (iscapture || !desired || !desired->callback || g_sdlCallback) // one output device is counted
        return next(device, iscapture, desired, obtained, allowed_changes);
    // The caller's spec is const, so the callback is swapped in a copy. g_sdlCallback is set
    // before the open because CountingCallback calls through it as soon as the device runs.
    SDL_AudioSpec wrapped = *desired;
    g_sdlCallback = desired->callback;
    wrapped.callback = CountingCallback;
    const SDL_AudioDeviceID id = next(device, iscapture, &wrapped, obtained, allowed_changes);
    // A failed open clears the saved callback; otherwise the next attempt would look like a second
    // device and go uncounted.
    if (id == 0) {
        g_sdlCallback = nullptr;
        return id;
    }
    // With `obtained` the device may have settled on another format, and that is what the callback
    // receives. Without it SDL converts to the requested format, so the request itself describes
    // the data. Two channels of 32-bit float give 2 * 32 / 8 = 8 bytes a frame.
    const SDL_AudioSpec& used = obtained ? *obtained : wrapped;
    g_sdlFrameBytes.store(int(used.channels) * int(SDL_AUDIO_BITSIZE(used.format) / 8));
    g_sdlBytes.store(0);
    return id;
}

extern "C" void FAudioVoice_DestroyVoice(FAudioVoice* voice) {
    using Fn = decltype(&FAudioVoice_DestroyVoice);
    static const Fn next = Next<Fn>("FAudioVoice_DestroyVoice");
    {
        // The voice leaves the set before it is destroyed. In the other order another thread could
        // create a voice at the freed address and insert it, and this erase would then remove the
        // live one. Mastering voices come through here too; they were never inserted, so erasing
        // them does nothing.
        std::lock_guard<std::mutex> lock(g_voiceMutex);
        g_sourceVoices.erase(voice);
    }
    next(voice);
}

namespace bench {

// Counts the source voices alive in the whole process, whichever library created them.
long PlatformSourceVoices() {
    std::lock_guard<std::mutex> lock(g_voiceMutex);
    return long(g_sourceVoices.size());
}

// Whole frames handed over since the device was opened, or -1 when no device is counted. With
// 8-byte frames, 3840 bytes are 480 frames.
int64_t SdlRenderedFrames() {
    const int64_t bytes = g_sdlBytes.load();
    const int frame = g_sdlFrameBytes.load();
    return bytes < 0 || frame <= 0 ? -1 : bytes / frame;
}

// The acquire pairs with the release in CountingCallback: samples below the returned count are
// complete. Two readings around a window give the bounds for SdlPassNsPerFrame.
uint64_t SdlPasses() { return g_passCount.load(std::memory_order_acquire); }

// Takes the half-open range from `from` up to but not including `to`, whose passes must still be
// in the ring. A pass of 96000 ns that filled 3840 bytes of 8-byte frames made 480 frames and
// yields 200 ns per frame.
std::vector<double> SdlPassNsPerFrame(uint64_t from, uint64_t to) {
    std::vector<double> out;
    const int frame = g_sdlFrameBytes.load();
    // An exact 65536 is refused as well: the next pass to be written shares its slot with `from`,
    // so the audio thread could be changing that sample during the read. An empty result also
    // stands for no device and for reversed bounds.
    if (frame <= 0 || to < from || to - from >= kPassRing) return out;
    out.reserve(size_t(to - from));
    for (uint64_t i = from; i < to; ++i) {
        const PassSample& p = g_passes[i % kPassRing];
        // A pass shorter than one frame is skipped, as its frame count would be 0 and the division
        // meaningless.
        if (p.bytes >= frame) out.push_back(double(p.cpuNs) / double(p.bytes / frame));
    }
    return out;
}

namespace {

constexpr int kOutputRate = 48000;
constexpr int kMixerChannels = 512;
constexpr int kOpenAlSources = 256;

// Widens each byte to one UTF-16 unit, which is a correct conversion for ASCII alone, so paths
// must be ASCII.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string SdlAudioLine() {
    // SDL returns null here when no audio driver has been initialised.
    const char* driver = SDL_GetCurrentAudioDriver();
    return std::string("SDL audio driver ") + (driver ? driver : "(none)");
}

// ---------------------------------------------------------------- this library
class BrellowPeer final : public Peer {
public:
    // `fixed`: every play asks for the same levels, which a reused voice then holds.
    explicit BrellowPeer(bool fixed = false) : fixed_(fixed) {}
    bool Open(std::string& why) override {
        if (CreateAudioEngine(128) != 1) {
            why = std::string("CreateAudioEngine: ") + BrellowLastError();
            return false;
        }
        return true;
    }
    std::string Describe() override {
        char line[160];
        std::snprintf(line, sizeof line, "its C functions in libbrellow.so; FAudio %u over %s, default device",
                      FAudioLinkedVersion(), SdlAudioLine().c_str());
        return line;
    }
    bool Load(const std::string& path) override {
        const std::u16string name = Utf16(path);
        // Each load goes into slot 0, the slot Play uses; the call answers with the slot number,
        // so 0 is success here.
        return CreateSoundEffectInstance(0, reinterpret_cast<const brellow_char16*>(name.c_str())) == 0;
    }
    bool PrepareOneShot(const std::string& path) override { return Load(path); }
    bool Play(const Shot& s) override {
        if (fixed_) SoundEffectPlayVolPtchPan(0, 0.8, 0.3, -0.5);
        else SoundEffectPlayVolPtchPan(0, s.volume, s.pitch, s.pan);
        return true;
    }
    // The library's own voices are seen from outside, through the wrapped create and destroy
    // functions.
    long AllocatedVoices() override { return PlatformSourceVoices(); }
    long PlayingVoices() override { return -1; }
    bool StartLoops(const std::string& path, int count) override {
        const std::u16string name = Utf16(path);
        // Slots continue from the loops already started: with started_ at 4 and a count of 3,
        // slots 4, 5 and 6 are filled, and each call must answer with its own slot number.
        // started_ moves on only when the whole batch has succeeded. Numbering starts at slot 0,
        // the one Load uses, so a loop and a one-shot sound can claim the same slot.
        for (int i = started_; i < started_ + count; ++i) {
            if (CreateSoundEffectInstance(uint32_t(i), reinterpret_cast<const brellow_char16*>(name.c_str())) !=
                i)
                return false;
            SoundEffectInstancePlay(uint32_t(i));
        }
        started_ += count;
        return true;
    }
    int64_t RenderedFrames() override { return SdlRenderedFrames(); }

private:
    const bool fixed_;
    int started_ = 0;
};

// ---------------------------------------------------------------- SDL_mixer
class SdlMixerPeer final : public Peer {
public:
    // Channels are halted before their chunks are freed, and chunks are freed while the mixer is
    // still open, because Mix_FreeChunk works on the mixer's state.
    ~SdlMixerPeer() override {
        if (open_) {
            Mix_HaltChannel(-1);
            if (held_) Mix_FreeChunk(held_);
            for (Mix_Chunk* chunk : loops_) Mix_FreeChunk(chunk);
            Mix_CloseAudio();
            SDL_Quit();
        }
    }
    bool Open(std::string& why) override {
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            why = std::string("SDL_Init: ") + SDL_GetError();
            return false;
        }
        // 512 frames is the power of two nearest the platform's 480-frame pass.
        if (Mix_OpenAudioDevice(kOutputRate, AUDIO_F32SYS, 2, 512, nullptr, 0) != 0) {
            why = std::string("Mix_OpenAudioDevice: ") + Mix_GetError();
            return false;
        }
        // SDL_mixer starts with far fewer channels, and a play fails once all of them are busy.
        // This number is therefore the limit on overlapping plays and also what AllocatedVoices
        // reports.
        Mix_AllocateChannels(kMixerChannels);
        open_ = true;
        return true;
    }
    std::string Describe() override {
        int rate = 0, channels = 0;
        Uint16 format = 0;
        Mix_QuerySpec(&rate, &format, &channels);
        char line[160];
        const SDL_version* v = Mix_Linked_Version();
        std::snprintf(line, sizeof line, "SDL_mixer %d.%d.%d over %s; %d Hz, %d channels, %s, 512-frame chunks, %d mixing channels",
                      v->major, v->minor, v->patch, SdlAudioLine().c_str(), rate, channels,
                      SDL_AUDIO_ISFLOAT(format) ? "float32" : "integer", kMixerChannels);
        return line;
    }
    bool Load(const std::string& path) override {
        Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
        // The new chunk is loaded before the old one is freed, so a failed load keeps the previous
        // sound playable.
        if (!chunk) return false;
        if (held_) Mix_FreeChunk(held_);
        held_ = chunk;
        return true;
    }
    bool PrepareOneShot(const std::string& path) override { return Load(path); }
    bool Play(const Shot& s) override {
        // No pitch control exists here: this peer does less work per play.
        const int channel = Mix_PlayChannel(-1, held_, 0);
        if (channel < 0) return false;
        // MIX_MAX_VOLUME is 128, so a volume of 0.8 becomes 102.4 and rounds to 102.
        Mix_Volume(channel, int(std::lround(std::clamp(s.volume, 0.0f, 1.0f) * MIX_MAX_VOLUME)));
        const float pan = std::clamp(s.pan, -1.0f, 1.0f);
        // Panning only lowers the far side: a pan of 0.5 gives left 255 * 0.5, rounded to 128, and
        // right 255. The centre leaves both at 255.
        const auto left = Uint8(std::lround(255 * std::min(1.0f, 1.0f - pan)));
        const auto right = Uint8(std::lround(255 * std::min(1.0f, 1.0f + pan)));
        Mix_SetPanning(channel, left, right);
        return true;
    }
    long AllocatedVoices() override { return kMixerChannels; }
    long PlayingVoices() override { return Mix_Playing(-1); }
    bool StartLoops(const std::string& path, int count) override {
        for (int i = 0; i < count; ++i) {
            Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
            if (!chunk) return false;
            loops_.push_back(chunk);
            // Loop k is pinned to channel k, so the answer must be that very channel. Each loop
            // has a chunk of its own, and the -1 passed as the loop count repeats it without end.
            const int channel = int(loops_.size()) - 1;
            if (Mix_PlayChannel(channel, chunk, -1) != channel) return false;
        }
        return true;
    }
    int64_t RenderedFrames() override { return SdlRenderedFrames(); }

private:
    bool open_ = false;
    Mix_Chunk* held_ = nullptr;
    std::vector<Mix_Chunk*> loops_;
};

// ---------------------------------------------------------------- OpenAL
class OpenAlPeer final : public Peer {
public:
    // The order matters: OpenAL refuses to delete a buffer still attached to a source, so sources
    // go first. The AL calls need the context to be current, so it is released after them, and the
    // device is closed last.
    ~OpenAlPeer() override {
        if (context_) {
            if (!sources_.empty()) {
                for (ALuint s : sources_) alSourceStop(s);
                alDeleteSources(ALsizei(sources_.size()), sources_.data());
            }
            if (buffer_) alDeleteBuffers(1, &buffer_);
            if (!loops_.empty()) alDeleteBuffers(ALsizei(loops_.size()), loops_.data());
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(context_);
        }
        if (device_) alcCloseDevice(device_);
    }
    bool Open(std::string& why) override {
        device_ = alcOpenDevice(nullptr);
        if (!device_) {
            why = "alcOpenDevice failed";
            return false;
        }
        // The attribute list is key and value pairs ended by a single 0.
        const ALCint attributes[] = {ALC_FREQUENCY, kOutputRate, 0};
        context_ = alcCreateContext(device_, attributes);
        if (!context_ || !alcMakeContextCurrent(context_)) {
            why = "alcCreateContext failed";
            return false;
        }
        sources_.resize(kOpenAlSources);
        alGenSources(kOpenAlSources, sources_.data());
        if (alGetError() != AL_NO_ERROR) {
            why = "alGenSources failed";
            // Emptied so that the destructor does not try to delete source names that were never
            // generated.
            sources_.clear();
            return false;
        }
        for (ALuint s : sources_) {
            // Positions are relative to the listener, so the x and z that Play sets mean left to
            // right and ahead, wherever the listener is.
            alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
            alSource3f(s, AL_POSITION, 0, 0, 0);
        }
        return true;
    }
    std::string Describe() override {
        ALCint rate = 0;
        alcGetIntegerv(device_, ALC_FREQUENCY, 1, &rate);
        char line[200];
        std::snprintf(line, sizeof line,
                      "OpenAL Soft %s, null back end, %d Hz stereo float32, 480-frame periods; pool of %d sources",
                      alGetString(AL_VERSION), rate, kOpenAlSources);
        return line;
    }
    bool Load(const std::string& path) override {
        FileBytes file;
        WavInfo info;
        if (!ReadWhole(path, file) || !ParseWav(file.data.get(), file.size, info)) return false;
        const ALenum format = Format(info);
        if (format == 0) return false;
        ALuint buffer = 0;
        alGenBuffers(1, &buffer);
        // Block-compressed data needs its block length in samples, and it has to be set before
        // alBufferData, which uses it to split the bytes into blocks.
        if (info.tag == 2) alBufferi(buffer, AL_UNPACK_BLOCK_ALIGNMENT_SOFT, info.samplesPerBlock);
        alBufferData(buffer, format, info.data, ALsizei(info.dataSize), ALsizei(info.rate));
        if (alGetError() != AL_NO_ERROR) {
            alDeleteBuffers(1, &buffer);
            return false;
        }
        if (buffer_) alDeleteBuffers(1, &buffer_);
        // The old buffer is replaced only once the upload has succeeded; a failed load returns
        // earlier and leaves buffer_ alone.
        buffer_ = buffer;
        return true;
    }
    bool PrepareOneShot(const std::string& path) override { return Load(path); }
    bool Play(const Shot& s) override {
        // A pooled source: the next one round the pool that is not playing.
        ALuint source = 0;
        // The search resumes after the last source taken, so idle sources are usually found at the
        // first try. After a full circle with all 256 playing, the source is still 0 and the play
        // is refused; nothing is cut off to make room.
        for (int tried = 0; tried < kOpenAlSources; ++tried) {
            const ALuint candidate = sources_[next_];
            next_ = (next_ + 1) % kOpenAlSources;
            ALint state = 0;
            alGetSourcei(candidate, AL_SOURCE_STATE, &state);
            if (state != AL_PLAYING) {
                source = candidate;
                break;
            }
        }
        if (!source) return false;
        const float pan = std::clamp(s.pan, -1.0f, 1.0f);
        alSourcei(source, AL_BUFFER, ALint(buffer_));
        alSourcef(source, AL_GAIN, s.volume);
        // Pitch is in octaves: 1 doubles the rate, -1 halves it and 0 gives a ratio of 1.
        alSourcef(source, AL_PITCH, std::exp2(s.pitch));
        // The point lies on a circle of radius 1 around the listener, so the distance, and with it
        // the attenuation, stays the same for every pan. A pan of 0.6 gives x = 0.6 and z = -0.8.
        // The clamp above keeps the root's argument from going negative.
        alSource3f(source, AL_POSITION, pan, 0.0f, -std::sqrt(1.0f - pan * pan));
        alSourcePlay(source);
        return true;
    }
    long AllocatedVoices() override { return long(sources_.size()); }
    long PlayingVoices() override {
        long playing = 0;
        for (ALuint s : sources_) {
            ALint state = 0;
            alGetSourcei(s, AL_SOURCE_STATE, &state);
            playing += state == AL_PLAYING;
        }
        return playing;
    }
    bool StartLoops(const std::string& path, int count) override {
        // Loops hold their sources for good, so together they cannot exceed the pool.
        if (loops_.size() + size_t(count) > size_t(kOpenAlSources)) return false;
        for (int i = 0; i < count; ++i) {
            if (!Load(path)) return false;
            const ALuint source = sources_[loops_.size()];
            loops_.push_back(buffer_);
            // Ownership has passed to loops_. Without this reset the next Load would try to delete
            // a buffer that a loop is playing.
            buffer_ = 0;
            alSourcei(source, AL_BUFFER, ALint(loops_.back()));
            alSourcei(source, AL_LOOPING, AL_TRUE);
            alSourcePlay(source);
        }
        return alGetError() == AL_NO_ERROR;
    }
    // The device clock is the frames mixed so far over the output rate.
    int64_t RenderedFrames() override {
        if (!alcIsExtensionPresent(device_, "ALC_SOFT_device_clock")) return -1;
        static const auto get =
            reinterpret_cast<LPALCGETINTEGER64VSOFT>(alcGetProcAddress(device_, "alcGetInteger64vSOFT"));
        if (!get) return -1;
        ALCint64SOFT clock = 0;
        get(device_, ALC_DEVICE_CLOCK_SOFT, 1, &clock);
        ALCint rate = 0;
        alcGetIntegerv(device_, ALC_FREQUENCY, 1, &rate);
        // The clock is in nanoseconds: 10,000,000 at 48000 Hz is 480 frames. Adding 0.5 rounds to
        // the nearest frame instead of cutting off.
        return int64_t(double(clock) * rate / 1e9 + 0.5);
    }

private:
    // Maps a parsed file to an OpenAL format, with 0 for one it cannot take. Float and MS ADPCM
    // depend on extensions, and asking for those needs a current context, so Open must have
    // succeeded.
    static ALenum Format(const WavInfo& w) {
        const bool mono = w.channels == 1;
        if (w.channels != 1 && w.channels != 2) return 0;
        if (w.tag == 1 && w.bits == 16) return mono ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
        if (w.tag == 1 && w.bits == 8) return mono ? AL_FORMAT_MONO8 : AL_FORMAT_STEREO8;
        if (w.tag == 3 && w.bits == 32 && alIsExtensionPresent("AL_EXT_FLOAT32"))
            return mono ? AL_FORMAT_MONO_FLOAT32 : AL_FORMAT_STEREO_FLOAT32;
        if (w.tag == 2 && alIsExtensionPresent("AL_SOFT_MSADPCM"))
            return mono ? AL_FORMAT_MONO_MSADPCM_SOFT : AL_FORMAT_STEREO_MSADPCM_SOFT;
        return 0;
    }

    ALCdevice* device_ = nullptr;
    ALCcontext* context_ = nullptr;
    std::vector<ALuint> sources_;
    size_t next_ = 0;
    ALuint buffer_ = 0;
    std::vector<ALuint> loops_;
};

// ---------------------------------------------------------------- the platform itself
// The floor of a play on this platform: what a host calling FAudio itself must do, all
// inside the call: find an idle voice of the pool (creating one when none is), then the
// voice calls.
class FAudioPeer final : public Peer {
public:
    // With everyCall set, a play also sets volume, pitch and pan. Without it the shot's levels are
    // ignored and a play is just Start and SubmitSourceBuffer.
    explicit FAudioPeer(bool everyCall) : everyCall_(everyCall) {}
    // Source voices send into the mastering voice, so they are destroyed before it. The sample
    // memory is held by members, which are freed after this body, when no voice can read it any
    // more.
    ~FAudioPeer() override {
        for (FAudioSourceVoice* v : voices_) FAudioVoice_DestroyVoice(v);
        if (master_) FAudioVoice_DestroyVoice(master_);
        if (audio_) FAudio_Release(audio_);
    }
    bool Open(std::string& why) override {
        if (FAudioCreate(&audio_, 0, FAUDIO_DEFAULT_PROCESSOR) != 0) {
            why = "FAudioCreate failed";
            return false;
        }
        const uint32_t hr = FAudio_CreateMasteringVoice(audio_, &master_, 0, 0, 0, 0, nullptr);
        if (hr != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "FAudio_CreateMasteringVoice: %08X", hr);
            why = text;
            return false;
        }
        FAudioVoiceDetails details{};
        // The mastering voice was created with 0 channels and 0 Hz, meaning the device's own
        // values; the details tell what was chosen, and Play needs the channel count for its
        // matrix.
        FAudioVoice_GetVoiceDetails(master_, &details);
        outputChannels_ = details.InputChannels;
        outputRate_ = details.InputSampleRate;
        return true;
    }
    std::string Describe() override {
        char line[160];
        std::snprintf(line, sizeof line, "FAudio %u over %s; mastering voice %u channels at %u Hz",
                      FAudioLinkedVersion(), SdlAudioLine().c_str(), outputChannels_, outputRate_);
        return line;
    }
    bool Load(const std::string&) override { return false; }
    bool PrepareOneShot(const std::string& path) override {
        if (!ReadWhole(path, file_) || !ParseWav(file_.data.get(), file_.size, info_)) return false;
        // The stored record may lack cbSize; the platform reads it.
        format_.assign(std::max<size_t>(info_.formatSize, sizeof(FAudioWaveFormatEx)) + 64, 0);
        std::memcpy(format_.data(), info_.format, info_.formatSize);
        buffer_ = FAudioBuffer{};
        buffer_.Flags = FAUDIO_END_OF_STREAM;
        buffer_.AudioBytes = info_.dataSize;
        // The buffer points into file_ and does not copy it, so file_ must live as long as any
        // voice plays from it. A pooled voice also keeps the format it was created with, so the
        // pool expects files of one format.
        buffer_.pAudioData = info_.data;
        return true;
    }
    bool Play(const Shot& s) override {
        FAudioSourceVoice* v = IdleVoice();
        if (!v) return false;
        if (everyCall_) {
            // Zero-filled, with room for two source channels into eight outputs. For a mono source
            // the first two entries are its left and right gains: a pan of 0.25 gives 0.75 and 1.
            float matrix[2 * 8] = {};
            const float pan = std::clamp(s.pan, -1.0f, 1.0f);
            matrix[0] = std::min(1.0f, 1.0f - pan);
            matrix[1] = std::min(1.0f, 1.0f + pan);
            FAudioVoice_SetVolume(v, s.volume, FAUDIO_COMMIT_NOW);
            FAudioSourceVoice_SetFrequencyRatio(v, std::exp2(s.pitch), FAUDIO_COMMIT_NOW);
            FAudioVoice_SetOutputMatrix(v, master_, info_.channels, outputChannels_, matrix, FAUDIO_COMMIT_NOW);
        }
        FAudioSourceVoice_Start(v, 0, FAUDIO_COMMIT_NOW);
        return FAudioSourceVoice_SubmitSourceBuffer(v, &buffer_, nullptr) == 0;
    }
    int64_t RenderedFrames() override { return SdlRenderedFrames(); }
    long AllocatedVoices() override { return long(voices_.size()); }
    long PlayingVoices() override {
        long playing = 0;
        for (FAudioSourceVoice* v : voices_) {
            FAudioVoiceState state{};
            // The flag skips the count of samples played, which is not needed here and costs extra
            // work.
            FAudioSourceVoice_GetState(v, &state, FAUDIO_VOICE_NOSAMPLESPLAYED);
            playing += state.BuffersQueued > 0;
        }
        return playing;
    }
    bool StartLoops(const std::string& path, int count) override {
        for (int i = 0; i < count; ++i) {
            if (!PrepareOneShot(path)) return false;
            buffer_.LoopCount = FAUDIO_LOOP_INFINITE;
            FAudioSourceVoice* v = NewVoice();
            if (!v || FAudioSourceVoice_Start(v, 0, 0) != 0 ||
                FAudioSourceVoice_SubmitSourceBuffer(v, &buffer_, nullptr) != 0)
                return false;
            // Moving the holder keeps the bytes at the same address, so the submitted buffer stays
            // valid. It also leaves file_ empty, so the next round's PrepareOneShot cannot free
            // what this loop is playing.
            loops_.push_back(std::move(file_));
        }
        return true;
    }

private:
    FAudioSourceVoice* NewVoice() {
        FAudioSourceVoice* v = nullptr;
        if (FAudio_CreateSourceVoice(audio_, &v, reinterpret_cast<const FAudioWaveFormatEx*>(format_.data()), 0,
                                     FAUDIO_DEFAULT_FREQ_RATIO, nullptr, nullptr, nullptr) != 0)
            return nullptr;
        voices_.push_back(v);
        return v;
    }
    FAudioSourceVoice* IdleVoice() {
        // Goes round the pool once from next_. A voice with nothing queued is idle even though it
        // was never stopped. An empty pool skips the loop, so the modulo never divides by zero,
        // and a pool with every voice busy grows by one.
        for (size_t tried = 0; tried < voices_.size(); ++tried) {
            FAudioSourceVoice* v = voices_[next_];
            next_ = (next_ + 1) % voices_.size();
            FAudioVoiceState state{};
            FAudioSourceVoice_GetState(v, &state, FAUDIO_VOICE_NOSAMPLESPLAYED);
            if (state.BuffersQueued == 0) return v;
        }
        return NewVoice();
    }

    const bool everyCall_;
    FAudio* audio_ = nullptr;
    FAudioMasteringVoice* master_ = nullptr;
    uint32_t outputChannels_ = 0, outputRate_ = 0;
    FileBytes file_;
    std::vector<FileBytes> loops_;  // read by the platform until the voices are gone
    WavInfo info_;
    std::vector<uint8_t> format_;
    FAudioBuffer buffer_{};
    std::vector<FAudioSourceVoice*> voices_;
    size_t next_ = 0;
};

// ---------------------------------------------------------------- the design to measure
// A play that does not touch the audio thread's memory: the host thread takes an idle
// voice (voices whose buffer ended are pushed onto a lock-free stack by the audio
// thread) and puts a small command into a single-producer ring; the audio thread
// applies the levels, Start and SubmitSourceBuffer at the start of its next pass, where
// the platform allows voice calls. Voices are created on the host thread. A full ring
// falls back to the calls themselves. The library's play is built this way; this row is
// the design on the platform with nothing around it (no export, slots, levels or
// cancelling): the floor the library's play approaches.
class FAudioHandOverPeer final : public Peer {
public:
    // The engine stops first, so that passes no longer drain the ring into voices about to go. The
    // entries are members and outlive this body, so each callback table stays valid until its
    // voice is destroyed.
    ~FAudioHandOverPeer() override {
        if (audio_) FAudio_StopEngine(audio_);
        for (auto& e : entries_) FAudioVoice_DestroyVoice(e->voice);
        if (master_) FAudioVoice_DestroyVoice(master_);
        if (audio_) {
            FAudio_UnregisterForCallbacks(audio_, &engineCallback_.table);
            FAudio_Release(audio_);
        }
    }
    bool Open(std::string& why) override {
        if (FAudioCreate(&audio_, 0, FAUDIO_DEFAULT_PROCESSOR) != 0) {
            why = "FAudioCreate failed";
            return false;
        }
        // Set before registering, because a pass may call Drain through this pointer from then on.
        engineCallback_.self = this;
        engineCallback_.table.OnCriticalError = [](FAudioEngineCallback*, uint32_t) {};
        engineCallback_.table.OnProcessingPassEnd = [](FAudioEngineCallback*) {};
        engineCallback_.table.OnProcessingPassStart = [](FAudioEngineCallback* c) {
            // The table is the first member of EngineThunk, so the pointer FAudio hands back is
            // also the address of the thunk.
            reinterpret_cast<EngineThunk*>(c)->self->Drain();
        };
        if (FAudio_RegisterForCallbacks(audio_, &engineCallback_.table) != 0) {
            why = "FAudio_RegisterForCallbacks failed";
            return false;
        }
        const uint32_t hr = FAudio_CreateMasteringVoice(audio_, &master_, 0, 0, 0, 0, nullptr);
        if (hr != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "FAudio_CreateMasteringVoice: %08X", hr);
            why = text;
            return false;
        }
        FAudioVoiceDetails details{};
        FAudioVoice_GetVoiceDetails(master_, &details);
        outputChannels_ = details.InputChannels;
        return true;
    }
    std::string Describe() override {
        char line[200];
        std::snprintf(line, sizeof line,
                      "FAudio %u over %s; a %zu-command ring applied in OnProcessingPassStart, idle voices on a "
                      "lock-free stack",
                      FAudioLinkedVersion(), SdlAudioLine().c_str(), kRing);
        return line;
    }
    bool Load(const std::string&) override { return false; }
    // The audio thread reads buffer_ when it applies a command, so this must not run while plays
    // are still waiting in the ring.
    bool PrepareOneShot(const std::string& path) override {
        if (!ReadWhole(path, file_) || !ParseWav(file_.data.get(), file_.size, info_)) return false;
        format_.assign(std::max<size_t>(info_.formatSize, sizeof(FAudioWaveFormatEx)) + 64, 0);
        std::memcpy(format_.data(), info_.format, info_.formatSize);
        buffer_ = FAudioBuffer{};
        buffer_.Flags = FAUDIO_END_OF_STREAM;
        buffer_.AudioBytes = info_.dataSize;
        buffer_.pAudioData = info_.data;
        return true;
    }
    bool Play(const Shot& s) override {
        Entry* e = TakeIdle();
        if (!e) return false;
        Command c;
        c.entry = e;
        c.volume = s.volume;
        c.ratio = std::exp2(s.pitch);
        const float pan = std::clamp(s.pan, -1.0f, 1.0f);
        c.matrix[0] = std::min(1.0f, 1.0f - pan);
        c.matrix[1] = std::min(1.0f, 1.0f + pan);
        // Only the host thread moves tail_ and only the audio thread moves head_; both count
        // upwards and are reduced only when indexing. With head at 5 and tail at 1029 the
        // difference is 1024 and the ring is full. The acquire shows that the slot about to be
        // reused has been read.
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kRing) {
            // This play can overtake those still queued, but its voice is in none of their
            // commands.
            Apply(c);  // the audio thread is behind: do it here
            return true;
        }
        ring_[tail % kRing] = c;
        // The release makes the filled slot visible before the new tail. From here the audio
        // thread may read the command, so the host must not touch it again. The result true means
        // handed over, not yet audible.
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    long AllocatedVoices() override { return long(entries_.size()); }
    long PlayingVoices() override { return -1; }
    bool StartLoops(const std::string&, int) override { return false; }

private:
    static constexpr size_t kRing = 1024;
    struct Entry {
        FAudioVoiceCallback table{};  // first: FAudio hands this pointer back
        FAudioHandOverPeer* owner = nullptr;
        FAudioSourceVoice* voice = nullptr;
        Entry* nextIdle = nullptr;
    };
    struct Command {
        Entry* entry = nullptr;
        float volume = 1, ratio = 1;
        float matrix[2] = {1, 1};
    };
    struct EngineThunk {
        FAudioEngineCallback table{};
        FAudioHandOverPeer* self = nullptr;
    };

    // The buffer is submitted last: an idle voice has nothing to play until then, so no sound
    // comes out at the levels of its previous use.
    void Apply(const Command& c) {
        FAudioSourceVoice* v = c.entry->voice;
        FAudioVoice_SetVolume(v, c.volume, FAUDIO_COMMIT_NOW);
        FAudioSourceVoice_SetFrequencyRatio(v, c.ratio, FAUDIO_COMMIT_NOW);
        FAudioVoice_SetOutputMatrix(v, master_, info_.channels, outputChannels_, c.matrix, FAUDIO_COMMIT_NOW);
        FAudioSourceVoice_Start(v, 0, FAUDIO_COMMIT_NOW);
        FAudioSourceVoice_SubmitSourceBuffer(v, &buffer_, nullptr);
    }
    // Audio thread, at the start of a pass.
    void Drain() {
        size_t head = head_.load(std::memory_order_relaxed);
        // The tail is read once, so commands added during the drain wait for the next pass.
        const size_t tail = tail_.load(std::memory_order_acquire);
        for (; head != tail; ++head) Apply(ring_[head % kRing]);
        // Published after the last command has been applied; an earlier store would let the host
        // overwrite slots still being read.
        head_.store(head, std::memory_order_release);
    }
    // Audio thread: the voice's one buffer ended.
    void PushIdle(Entry* e) {
        Entry* top = idle_.load(std::memory_order_relaxed);
        do {
            // A failed exchange reloads top, so the link is set again on each try. The release
            // makes nextIdle visible to the host that takes the chain.
            e->nextIdle = top;
        } while (!idle_.compare_exchange_weak(top, e, std::memory_order_release, std::memory_order_relaxed));
    }
    // Host thread only. The whole chain is taken with one exchange, so no single node is popped by
    // compare-and-swap and a node that returns meanwhile cannot confuse it. If A, B and C ended in
    // that order, the chain is C, B, A, local_ holds it so, and A, at the back, is reused first.
    Entry* TakeIdle() {
        if (local_.empty()) {
            for (Entry* e = idle_.exchange(nullptr, std::memory_order_acquire); e;) {
                Entry* next = e->nextIdle;
                local_.push_back(e);
                e = next;
            }
        }
        if (!local_.empty()) {
            Entry* e = local_.back();
            local_.pop_back();
            return e;
        }
        // Entries live on the heap because FAudio keeps the address of the callback table; growing
        // entries_ moves the pointers, not the entries. A new voice goes straight to the caller
        // and reaches the idle stack when its first buffer ends.
        auto e = std::make_unique<Entry>();
        e->owner = this;
        e->table.OnBufferEnd = [](FAudioVoiceCallback* c, void*) {
            Entry* entry = reinterpret_cast<Entry*>(c);
            entry->owner->PushIdle(entry);
        };
        e->table.OnBufferStart = [](FAudioVoiceCallback*, void*) {};
        e->table.OnLoopEnd = [](FAudioVoiceCallback*, void*) {};
        e->table.OnStreamEnd = [](FAudioVoiceCallback*) {};
        e->table.OnVoiceError = [](FAudioVoiceCallback*, void*, uint32_t) {};
        e->table.OnVoiceProcessingPassEnd = [](FAudioVoiceCallback*) {};
        e->table.OnVoiceProcessingPassStart = [](FAudioVoiceCallback*, uint32_t) {};
        if (FAudio_CreateSourceVoice(audio_, &e->voice, reinterpret_cast<const FAudioWaveFormatEx*>(format_.data()),
                                     0, FAUDIO_DEFAULT_FREQ_RATIO, &e->table, nullptr, nullptr) != 0)
            return nullptr;
        entries_.push_back(std::move(e));
        return entries_.back().get();
    }

    FAudio* audio_ = nullptr;
    FAudioMasteringVoice* master_ = nullptr;
    uint32_t outputChannels_ = 0;
    EngineThunk engineCallback_;
    FileBytes file_;
    WavInfo info_;
    std::vector<uint8_t> format_;
    FAudioBuffer buffer_{};
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> local_;
    std::atomic<Entry*> idle_{nullptr};
    Command ring_[kRing];
    std::atomic<size_t> head_{0}, tail_{0};
};

// ---------------------------------------------------------------- floors
// Loading: one read() of the file into fresh memory.
class ReadPeer final : public Peer {
public:
    bool Open(std::string&) override { return true; }
    std::string Describe() override { return "open + fstat + one read() + close into fresh memory"; }
    bool Load(const std::string& path) override {
        // The previous bytes stay allocated until the new ones are in, so a load cannot simply get
        // the same block back.
        FileBytes next;
        if (!ReadWhole(path, next)) return false;
        held_ = std::move(next);
        return true;
    }
    bool PrepareOneShot(const std::string&) override { return true; }
    bool Play(const Shot&) override { return true; }
    long AllocatedVoices() override { return 0; }
    long PlayingVoices() override { return 0; }
    bool StartLoops(const std::string&, int) override { return false; }

private:
    FileBytes held_;
};

// The same loops with no library at all: what the harness itself costs.
class NonePeer final : public Peer {
public:
    bool Open(std::string&) override { return true; }
    std::string Describe() override { return "no library: the harness alone"; }
    bool Load(const std::string&) override { return false; }
    bool PrepareOneShot(const std::string&) override { return true; }
    bool Play(const Shot&) override { return true; }
    long AllocatedVoices() override { return 0; }
    long PlayingVoices() override { return 0; }
    // Answers true without doing anything, so a loop run still goes ahead and measures the process
    // with no audio in it.
    bool StartLoops(const std::string&, int) override { return true; }
};

}  // namespace

// The peer is not opened yet, and an unknown name gives null, which the caller has to check. The
// names brellow and brellow-spin build identical peers; faudio and faudio-all differ in whether
// the levels are set on each play.
std::unique_ptr<Peer> MakePeer(const std::string& name) {
    if (name == "brellow") return std::make_unique<BrellowPeer>();
    if (name == "brellow-fixed") return std::make_unique<BrellowPeer>(true);
    if (name == "brellow-spin") return std::make_unique<BrellowPeer>();
    if (name == "sdlmixer") return std::make_unique<SdlMixerPeer>();
    if (name == "openal") return std::make_unique<OpenAlPeer>();
    if (name == "faudio") return std::make_unique<FAudioPeer>(false);
    if (name == "faudio-all") return std::make_unique<FAudioPeer>(true);
    if (name == "faudio-handover") return std::make_unique<FAudioHandOverPeer>();
    if (name == "read") return std::make_unique<ReadPeer>();
    if (name == "none") return std::make_unique<NonePeer>();
    return nullptr;
}

}  // namespace bench
