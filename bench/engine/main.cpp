// The engine's one-shot path on the real back end, against the platform calls it makes.
//
//   brellow_bench_engine run --files DIR --out FILE.md [--full] [--repeats N] [--storm-count N]
//
// Each measurement runs in a child process of its own (see child_process.h):
//   acquire   one-shot voice acquisition: an idle voice reused, against a fresh voice
//   play      PlayOneShot on a warm engine, against Start + SubmitSourceBuffer on an idle
//             voice of the same back end (and against every call a play makes)
//   storm     voices and memory after many one-shots fired faster and slower than they end
#include "child_process.h"
#include "measure.h"
#include "wav_info.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

using DirectX::AudioEngine;
using DirectX::SoundEffect;

// Widens character by character, so the path must be ASCII.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Reports a failed measurement from a child. The line goes to stdout under the word error, the key
// that Us, Repeat and Parent test for, and the returned 2 becomes the exit status.
int Fail(const std::string& why) {
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    return 2;
}

// Emits two keys built from the prefix: "reuse" gives reuse_median_ns and reuse_p99_ns, the names
// Parent looks up, so a prefix can't change on one side alone. The samples are passed by non-const
// reference, so don't count on their order afterwards.
void EmitStats(const std::string& prefix, std::vector<double>& ns) {
    Emit((prefix + "_median_ns").c_str(), Quantile(ns, 0.5));
    Emit((prefix + "_p99_ns").c_str(), Quantile(ns, 0.99));
}

// A second audio graph straight from the back end, for the platform-only rows.
struct RawGraph {
    // Both pointers stay null until Open has made the object, which lets the destructor clean up
    // after an Open that failed half way.
    IXAudio2* xaudio2 = nullptr;
    IXAudio2MasteringVoice* master = nullptr;
    uint32_t outputChannels = 2;

    bool Open() {
        const brellow::platform::AudioEntryPoints* entry = nullptr;
        if (FAILED(brellow::platform::FindAudioEntryPoints(entry)) || !entry) return false;
        // The entry point that takes a version is preferred where the back end has one; otherwise
        // the plain one is used.
        HRESULT hr = entry->createWithVersionInfo
                         ? entry->createWithVersionInfo(&xaudio2, 0, brellow::platform::kDefaultProcessor,
                                                        brellow::platform::kSystemVersion)
                         : entry->create(&xaudio2, 0, brellow::platform::kDefaultProcessor);
        if (FAILED(hr)) return false;
        // Channels and rate are left to the device, so the real channel count has to be read back
        // below. ChildPlay sizes its output matrix by it, and SetOutputMatrix needs the exact
        // count.
        hr = xaudio2->CreateMasteringVoice(&master, XAUDIO2_DEFAULT_CHANNELS, XAUDIO2_DEFAULT_SAMPLERATE, 0,
                                           nullptr, nullptr, AudioCategory_GameEffects);
        if (FAILED(hr)) return false;
        XAUDIO2_VOICE_DETAILS details{};
        master->GetVoiceDetails(&details);
        outputChannels = details.InputChannels;
        return true;
    }
    // The mastering voice goes before the engine object is released. Source voices must be
    // destroyed earlier still, because a mastering voice can't be destroyed while others send to
    // it; the children do that before they return.
    ~RawGraph() {
        if (master) master->DestroyVoice();
        if (xaudio2) {
            xaudio2->StopEngine();
            xaudio2->Release();
        }
    }
};

// The returned buffer refers to the sound's samples and does not own them, so the sound must
// outlive every voice the buffer is queued on. The WMA part is dropped, so this serves sounds that
// need no packet table.
XAUDIO2_BUFFER BufferOf(const SoundEffect& sound) {
    XAUDIO2_BUFFER buffer{};
    XAUDIO2_BUFFER_WMA wma{};
    sound.DescribeBuffer(buffer, wma);
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    return buffer;
}

// The record as a host would hand it over: PCM and float records stored without cbSize
// get a zero one.
std::vector<uint8_t> CopyFormat(const WAVEFORMATEX* format) {
    uint8_t head[18] = {};
    std::memcpy(head, format, 16);
    const bool plain = format->wFormatTag == 1 || format->wFormatTag == 3;
    // For plain formats cbSize is not read, since a 16-byte record ends before it. Other formats
    // carry 18 bytes plus cbSize: an extension of 32 makes 50. The vector starts zeroed, which
    // gives a plain record its zero cbSize, and eight spare zero bytes follow.
    const size_t bytes = plain ? 18 : 18 + size_t(format->cbSize);
    std::vector<uint8_t> copy(bytes + 8, 0);
    std::memcpy(copy.data(), format, plain ? 16 : bytes);
    return copy;
}

// A buffer counts as queued until it has ended, the one now playing included. The flag leaves out
// the played-sample count, which nobody here needs and which makes GetState dearer.
bool Busy(IXAudio2SourceVoice* v) {
    XAUDIO2_VOICE_STATE state{};
    v->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    return state.BuffersQueued != 0;
}

// ---------------------------------------------------------------- acquire
int ChildAcquire(const std::string& file, int count) {
    // Engine and sound live on the heap so that they can be torn down in the middle of the
    // function, before the platform-only part opens the device.
    auto engine_ = std::make_unique<AudioEngine>();
    AudioEngine& engine = *engine_;
    if (engine.IsSilent()) return Fail("the engine is silent: no output device");
    const std::u16string path = Utf16(file);
    auto sound_ = std::make_unique<SoundEffect>(&engine, path.c_str());
    SoundEffect& sound = *sound_;
    const WAVEFORMATEX* format = sound.SourceFormat();
    // A voice is idle again once a buffer of it has ended: a few samples end in one pass.
    XAUDIO2_BUFFER blip = BufferOf(sound);
    blip.pContext = nullptr;  // reported to nobody
    // 16 samples last a third of a millisecond at 48 kHz, so a whole round is idle again soon
    // after it is submitted.
    blip.PlayLength = 16;
    // The whole sound, meant for stopped voices: it is never consumed there, so it keeps its voice
    // busy for as long as the test needs.
    XAUDIO2_BUFFER parked = BufferOf(sound);
    parked.pContext = nullptr;
    constexpr int kPool = 64;

    // Rounds of 64 requests on 64 idle voices; between rounds every voice ends its blip.
    std::vector<double> reuse;
    std::vector<IXAudio2SourceVoice*> round;
    // The first round runs with warm at -1: it creates the 64 voices and its times are thrown
    // away. Later rounds are recorded. The count is checked between rounds, so 900 requests become
    // 15 rounds and 960 samples.
    for (int warm = -1; int(reuse.size()) < count; warm = 0) {
        round.clear();
        for (int i = 0; i < kPool; ++i) {
            IXAudio2SourceVoice* v = nullptr;
            const int64_t t0 = NowNs();
            engine.AcquireVoice(format, 0, true, &v);
            const int64_t t1 = NowNs();
            // Checked after the second clock reading, so the test itself is not timed.
            if (!v) return Fail("no voice");
            if (warm == 0) reuse.push_back(double(t1 - t0));
            round.push_back(v);
        }
        // Gives each voice of the round its blip. Until that blip has ended the voice is not idle,
        // and the next round would have to create voices instead of reusing them.
        for (IXAudio2SourceVoice* v : round) {
            v->Start(0, XAUDIO2_COMMIT_NOW);
            v->SubmitSourceBuffer(&blip, nullptr);
        }
        for (int tries = 0; tries < 400 && std::any_of(round.begin(), round.end(), Busy); ++tries)
            SleepNs(2000000);
        // Busy reads the voice's state, but the engine learns of an end from the voice's report.
        // Without this wait the next round could ask before the engine counts the voices as idle.
        SleepNs(20000000);  // the end reports follow the state by a little
    }
    Emit("reuse_list", double(engine.OneShotVoiceCount()));
    // Proves the samples are what they claim: a list longer than the pool means that some timed
    // requests created a voice, and the reuse figures would be a mixture.
    if (engine.OneShotVoiceCount() != size_t(kPool)) return Fail("idle voices were not reused");
    EmitStats("reuse", reuse);

    // Every voice busy (stopped with a buffer queued): each request makes a new one.
    for (int i = 0; i < kPool; ++i) {
        IXAudio2SourceVoice* v = nullptr;
        engine.AcquireVoice(format, 0, true, &v);
        if (!v) return Fail("no voice");
        // Stopped before the buffer is queued, so the buffer can't start to play. The voice then
        // stays busy and can't be handed out in the loop below.
        v->Stop(0, XAUDIO2_COMMIT_NOW);
        v->SubmitSourceBuffer(&parked, nullptr);
    }
    // Length and memory are read after the pool is parked, so that the loop below accounts for the
    // growth. With 64 voices here and 900 requests, the list must end at 964.
    const size_t before = engine.OneShotVoiceCount();
    const long rss0 = RssKb();
    std::vector<double> fresh;
    for (int i = 0; i < count; ++i) {
        IXAudio2SourceVoice* v = nullptr;
        const int64_t t0 = NowNs();
        engine.AcquireVoice(format, 0, true, &v);
        const int64_t t1 = NowNs();
        if (!v) return Fail("no voice on creation");
        // A new source voice is stopped until it is started, so queuing a buffer is enough to make
        // it busy for the requests that follow. This lies outside the timed span.
        v->SubmitSourceBuffer(&parked, nullptr);
        fresh.push_back(double(t1 - t0));
    }
    const long rss1 = RssKb();
    Emit("create_list", double(engine.OneShotVoiceCount()));
    // Each request must have added one voice. A smaller growth means a reuse slipped into the
    // creation times, and both these and the memory per voice would come out too low.
    if (engine.OneShotVoiceCount() != before + size_t(count)) return Fail("a busy voice was handed out");
    Emit("create_kb_per_voice", double(rss1 - rss0) / count);
    EmitStats("create", fresh);

    // The platform alone: create a voice and set its rate, as acquisition without reuse must.
    // Only one graph can hold the device, so the engine goes first.
    const std::vector<uint8_t> record = CopyFormat(format);
    // The sound goes before the engine it was made on. The format pointer belongs to the sound and
    // must not be used from here on, which is why the record was copied first.
    sound_.reset();
    engine_.reset();
    RawGraph raw;
    if (!raw.Open()) return Fail("second graph");
    const auto* rawFormat = reinterpret_cast<const WAVEFORMATEX*>(record.data());
    std::vector<IXAudio2SourceVoice*> made;
    std::vector<double> platform;
    for (int i = 0; i < count; ++i) {
        IXAudio2SourceVoice* v = nullptr;
        const int64_t t0 = NowNs();
        // 2.0 is the highest frequency ratio the voice will accept, enough for a pitch of one
        // octave up. ChildPlay creates its raw voices with the same limit.
        const HRESULT hr = raw.xaudio2->CreateSourceVoice(&v, rawFormat, 0, 2.0f, nullptr, nullptr, nullptr);
        // The rate is set inside the timed span, since it is part of the cost being compared. The
        // failure check waits until after the second clock reading.
        if (SUCCEEDED(hr)) v->SetSourceSampleRate(rawFormat->nSamplesPerSec);
        const int64_t t1 = NowNs();
        if (FAILED(hr)) return Fail("CreateSourceVoice");
        made.push_back(v);
        platform.push_back(double(t1 - t0));
    }
    EmitStats("platform_create", platform);
    // The voices must go before raw leaves scope, as its destructor destroys the mastering voice
    // they send to.
    for (IXAudio2SourceVoice* v : made) v->DestroyVoice();
    return 0;
}

// ---------------------------------------------------------------- play
struct Shot {
    // Volume is a linear factor. Pitch is in octaves, turned into a ratio by exp2 in the raw path:
    // 0.5 gives about 1.41. Pan runs from -1, left, to 1, right.
    float volume, pitch, pan;
};

// The seed is fixed, so every child process draws the same sequence and the engine and raw-all
// modes play the same levels in the same order. Plain shots draw nothing and are all (1, 0, 0).
std::vector<Shot> Shots(size_t count, bool plain) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> volume(0.3f, 1.0f), pitch(-0.5f, 0.5f), pan(-1.0f, 1.0f);
    std::vector<Shot> shots(count);
    for (Shot& s : shots) s = plain ? Shot{1, 0, 0} : Shot{volume(random), pitch(random), pan(random)};
    return shots;
}

// mode: engine (random levels), engine-plain (1, 0, 0), raw (Start + Submit), raw-all
// (volume, ratio, matrix, Start, Submit).
int ChildPlay(const std::string& mode, const std::string& file, int count, int intervalUs) {
    const bool plain = mode == "engine-plain";
    // The 200 warm-up calls take their levels from the tail, from index count on, so the timed
    // call i has shot i in every mode.
    const std::vector<Shot> shots = Shots(size_t(count) + 200, plain);
    // Microseconds to nanoseconds: an interval of 1000 is a period of 1,000,000 ns.
    const int64_t period = int64_t(intervalUs) * 1000;
    std::vector<double> ns;
    ns.reserve(size_t(count));
    if (mode == "engine" || mode == "engine-plain") {
        AudioEngine engine;
        if (engine.IsSilent()) return Fail("the engine is silent: no output device");
        const std::u16string path = Utf16(file);
        // Declared after the engine, so it is destroyed first.
        SoundEffect sound(&engine, path.c_str());
        int64_t next = NowNs();
        for (int i = 0; i < 200; ++i) {
            // The deadline advances by a fixed period and is not taken from the present time, so a
            // slow call does not push back the calls after it. At one call per millisecond the
            // warm-up lasts 0.2 s, longer than the 0.1 s sound, so the pool has reached its
            // working size when timing starts.
            SleepUntilNs(next += period);
            const Shot& s = shots[size_t(count) + size_t(i)];
            sound.PlayOneShot(s.volume, s.pitch, s.pan);
        }
        std::vector<double> reusing, creating;
        for (int i = 0; i < count; ++i) {
            SleepUntilNs(next += period);
            const Shot& s = shots[size_t(i)];
            // The list length before and after the play tells the two cases apart: unchanged
            // counts as a reuse, changed as a creation. It is read outside the timed span.
            const size_t before = engine.OneShotVoiceCount();
            const int64_t t0 = NowNs();
            sound.PlayOneShot(s.volume, s.pitch, s.pan);
            const int64_t t1 = NowNs();
            ns.push_back(double(t1 - t0));
            (engine.OneShotVoiceCount() == before ? reusing : creating).push_back(double(t1 - t0));
        }
        Emit("voices", double(engine.OneShotVoiceCount()));
        Emit("created", double(creating.size()));
        EmitStats("play", ns);
        // Either group may be empty, for instance when the warm-up already made all the voices
        // needed. Its keys are then left out, since there is no quantile to take.
        if (!reusing.empty()) EmitStats("reusing", reusing);
        if (!creating.empty()) EmitStats("creating", creating);
        while (sound.PendingOneShots() != 0) SleepNs(5000000);
        return 0;
    }

    const bool everyCall = mode == "raw-all";
    // The engine modes have returned by now, so a name other than the two raw ones is a mistake in
    // the arguments.
    if (!everyCall && mode != "raw") return Fail("unknown play mode " + mode);
    FileBytes bytes;
    WavInfo info;
    if (!ReadWhole(file, bytes) || !ParseWav(bytes.data.get(), bytes.size, info)) return Fail("cannot read " + file);
    const std::vector<uint8_t> record = CopyFormat(reinterpret_cast<const WAVEFORMATEX*>(info.format));
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(record.data());
    XAUDIO2_BUFFER buffer{};
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    buffer.AudioBytes = info.dataSize;
    // The voices read the samples straight from here while they play, so the file's bytes must
    // stay alive until the voices are destroyed.
    buffer.pAudioData = info.data;
    RawGraph raw;
    if (!raw.Open()) return Fail("raw graph");
    std::vector<IXAudio2SourceVoice*> voices;
    // Where the next search starts. It moves on past each voice examined, so the search begins at
    // the voice used longest ago, the one most likely to have ended.
    size_t next = 0;
    // Looks at each pooled voice at most once, then creates one if all are busy. With three voices
    // and next at 1 the order is 1, 2, 0. Returns null when creation fails. The pool grows and
    // never shrinks, so it settles at about the number of sounds that overlap.
    auto idleVoice = [&]() -> IXAudio2SourceVoice* {
        for (size_t tried = 0; tried < voices.size(); ++tried) {
            IXAudio2SourceVoice* v = voices[next];
            next = (next + 1) % voices.size();
            if (!Busy(v)) return v;
        }
        IXAudio2SourceVoice* v = nullptr;
        if (FAILED(raw.xaudio2->CreateSourceVoice(&v, format, 0, 2.0f, nullptr, nullptr, nullptr))) return nullptr;
        voices.push_back(v);
        return v;
    };
    // One level per pair of source and output channel: a mono sound on stereo has two, left then
    // right. Entries the pan does not set stay zero.
    std::vector<float> matrix(size_t(format->nChannels) * raw.outputChannels, 0.0f);
    auto play = [&](IXAudio2SourceVoice* v, const Shot& s) {
        if (everyCall) {
            const float pan = std::clamp(s.pan, -1.0f, 1.0f);
            // The side the sound moves away from is turned down and the other stays at full level:
            // a pan of 0.5 gives 0.5 on the left and 1 on the right, and a pan of 0 gives 1 on
            // both.
            matrix[0] = std::min(1.0f, 1.0f - pan);
            if (matrix.size() > 1) matrix[1] = std::min(1.0f, 1.0f + pan);
            v->SetVolume(s.volume, XAUDIO2_COMMIT_NOW);
            v->SetFrequencyRatio(std::exp2(s.pitch), XAUDIO2_COMMIT_NOW);
            v->SetOutputMatrix(nullptr, format->nChannels, raw.outputChannels, matrix.data(), XAUDIO2_COMMIT_NOW);
        }
        // A started voice with nothing queued is silent, and begins to play when the buffer
        // arrives.
        v->Start(0, XAUDIO2_COMMIT_NOW);
        v->SubmitSourceBuffer(&buffer, nullptr);
    };
    int64_t deadline = NowNs();
    for (int i = 0; i < 200; ++i) {
        SleepUntilNs(deadline += period);
        // A failed creation is passed over during warm-up; the timed loop below reports it.
        if (IXAudio2SourceVoice* v = idleVoice()) play(v, shots[size_t(count) + size_t(i)]);
    }
    // A floor does everything a play must inside the timed span, finding the idle voice
    // too: found outside it, the search would also warm the voice for the timed calls.
    for (int i = 0; i < count; ++i) {
        SleepUntilNs(deadline += period);
        const int64_t t0 = NowNs();
        IXAudio2SourceVoice* v = idleVoice();
        if (v) play(v, shots[size_t(i)]);
        const int64_t t1 = NowNs();
        if (!v) return Fail("CreateSourceVoice");
        ns.push_back(double(t1 - t0));
    }
    // A call the engine adds on a reuse that changes the rate, timed apart on the pool.
    std::vector<double> setRate;
    // Runs in raw mode alone, where Parent looks for the set_rate keys. It walks the pool in
    // order, one call per period, so the pace matches that of the plays.
    for (int i = 0; !everyCall && i < count && !voices.empty(); ++i) {
        SleepUntilNs(deadline += period);
        IXAudio2SourceVoice* v = voices[size_t(i) % voices.size()];
        const int64_t a = NowNs();
        v->SetSourceSampleRate(format->nSamplesPerSec);
        setRate.push_back(double(NowNs() - a));
    }
    Emit("voices", double(voices.size()));
    EmitStats("play", ns);
    if (!setRate.empty()) EmitStats("set_rate", setRate);
    // Stops and frees the voices before raw and the file's bytes go out of scope, as both are
    // still in use by any voice that is playing.
    for (IXAudio2SourceVoice* v : voices) v->DestroyVoice();
    return 0;
}

// ---------------------------------------------------------------- storm
// fast: fired back to back, far faster than each ends; slow: each waits for the one
// before it to end.
int ChildStorm(const std::string& mode, long count, const std::vector<std::string>& files) {
    // Slow and fast differ in one thing, the wait after each shot; sounds, levels and counting are
    // the same.
    const bool slow = mode == "slow";
    if (!slow && mode != "fast") return Fail("unknown storm mode " + mode);
    AudioEngine engine;
    if (engine.IsSilent()) return Fail("the engine is silent: no output device");
    // Declared after the engine, so the sounds are destroyed before it on every way out.
    std::vector<std::unique_ptr<SoundEffect>> sounds;
    for (const std::string& f : files) {
        const std::u16string path = Utf16(f);
        sounds.push_back(std::make_unique<SoundEffect>(&engine, path.c_str()));
    }
    // Taken once the engine and the sounds are loaded, so the growth reported later comes from the
    // shots and not from the files.
    const long rss0 = RssKb();
    size_t peakList = 0;
    int64_t inCalls = 0;
    const int64_t wall0 = NowNs();
    for (long i = 0; i < count; ++i) {
        SoundEffect& sound = *sounds[size_t(i) % sounds.size()];
        // Steps of 0.1 over 21 shots: 0 gives -1, 10 gives 0 and 20 gives 1. The pitch below
        // cycles over five values from -0.2 to 0.2 octaves.
        const float pan = float(i % 21) / 10.0f - 1.0f;
        // CPU time of this thread, not wall time: the mixer runs flat out on another thread, and
        // its share and any time spent descheduled must not be charged to the call.
        const int64_t c0 = ThreadCpuNs();
        sound.PlayOneShot(0.5f, float(i % 5) * 0.1f - 0.2f, pan);
        inCalls += ThreadCpuNs() - c0;
        if (slow) {
            // Two seconds are far more than a blip needs with an undelayed device, so running past
            // them is taken as a lost end report and fails the run instead of hanging it. The wait
            // yields and does not sleep, as sounds end in microseconds.
            const int64_t give_up = NowNs() + 2000000000;
            while (sound.PendingOneShots() != 0 && NowNs() < give_up) sched_yield();
            if (sound.PendingOneShots() != 0) return Fail("a one-shot never ended");
        }
        // The length is sampled after shots 1000, 2000 and so on, so the peak is that of the
        // samples. A run of fewer than 1000 shots relies on the final reading below.
        if (i % 1000 == 999) peakList = std::max(peakList, engine.OneShotVoiceCount());
    }
    // Wall time and resident memory are read before the sounds still playing are waited for, so
    // they describe the storm itself.
    const int64_t wall1 = NowNs();
    const long rss1 = RssKb();
    // Lets the remaining shots end, at most two seconds for each sound, and then goes on either
    // way. The end length is read after this wait.
    for (auto& s : sounds)
        for (int tries = 0; tries < 400 && s->PendingOneShots() != 0; ++tries) SleepNs(5000000);
    Emit("shots", double(count));
    Emit("peak_list", double(std::max(peakList, engine.OneShotVoiceCount())));
    Emit("end_list", double(engine.OneShotVoiceCount()));
    Emit("rss_before_kb", double(rss0));
    Emit("rss_end_kb", double(rss1));
    Emit("rss_peak_kb", double(PeakRssKb()));
    Emit("wall_ns", double(wall1 - wall0));
    Emit("call_cpu_ns", double(inCalls));
    return 0;
}

// Entry point of a child process: argv[1] is "child", argv[2] the test, and the rest its arguments
// in the order Parent lists them. A new argument must be added in both places, since the exact
// counts are checked here.
int Child(int argc, char** argv) {
    if (argc < 3) return Fail("usage: child TEST ...");
    const std::string test = argv[2];
    try {
        if (test == "acquire" && argc == 5) return ChildAcquire(argv[3], std::atoi(argv[4]));
        if (test == "play" && argc == 7) return ChildPlay(argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
        // At least one file is required, because ChildStorm picks a sound by the remainder of
        // dividing by their number.
        if (test == "storm" && argc >= 6)
            return ChildStorm(argv[3], std::atol(argv[4]), std::vector<std::string>(argv + 5, argv + argc));
    } catch (const std::exception& e) {
        // An exception, such as a sound that can't be loaded may throw, becomes an error line that
        // the parent can show in place of a crash.
        return Fail(std::string("exception: ") + e.what());
    }
    return Fail("bad arguments for " + test);
}

// ---------------------------------------------------------------- parent
std::string Fmt(double v, int decimals = 2) {
    // NaN stands for a figure that was not measured, and is shown as such instead of as a number.
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
// A missing figure on either side, or a divisor that is zero or negative, gives n/a.
std::string Ratio(double a, double b) { return std::isnan(a) || std::isnan(b) || b <= 0 ? "n/a" : Fmt(a / b, 2); }
// Turns nanoseconds into microseconds: 1530 prints as 1.53. A test that failed shows as "failed"
// in each of its cells.
std::string Us(const Values& v, const std::string& key) {
    return v.count("error") ? "failed" : Fmt(Num(v, key) / 1000.0, 2);
}

// The median over repeats of every numeric key.
Values Repeat(const std::vector<std::string>& args, const Environment& env, int timeout, int repeats) {
    // The first failing run ends the series and is returned alone, so callers find its error key
    // and no half-finished medians.
    std::vector<Values> runs;
    for (int r = 0; r < repeats; ++r) {
        Values v = RunChild(args, env, timeout);
        if (v.count("error")) return v;
        runs.push_back(v);
    }
    // The keys come from the first run, and each is merged on its own: the median and the p99 in
    // one row may stem from different runs. Values go back to text because that is how a child's
    // results are held, with nine digits to keep the nanoseconds.
    Values merged = runs.front();
    for (const auto& entry : runs.front()) {
        std::vector<double> xs;
        for (const Values& v : runs) xs.push_back(Num(v, entry.first));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", Median(xs));
        merged[entry.first] = buf;
    }
    return merged;
}

// Runs the three tests one after another, then writes the report. A failed test does not stop the
// others: its cells say so, and the return value is still 0. Progress goes to stderr, which keeps
// stdout for the report.
int Parent(const std::string& files, const std::string& out, bool full, int repeats, long stormCount) {
    // A real-time device that discards what it is given.
    const Environment dummy = {{"SDL_AUDIODRIVER", "dummy"}, {"SDL_AUDIO_FREQUENCY", "48000"}, {"SDL_AUDIO_CHANNELS", "2"}};
    // The disk driver with no delay renders as fast as the mixer can: sounds end in
    // microseconds of wall time, so a million of them fit in a run.
    const Environment fast = {{"SDL_AUDIODRIVER", "disk"},       {"SDL_DISKAUDIOFILE", "/dev/null"},
                              {"SDL_DISKAUDIODELAY", "0"},       {"SDL_AUDIO_FREQUENCY", "48000"},
                              {"SDL_AUDIO_CHANNELS", "2"}};
    const std::string fx = files + "/fx_mono16.wav";

    std::fprintf(stderr, "acquire\n");
    // Fresh voices stay below the engine's bound of 1024 one-shot voices. At the output's
    // rate: a voice that resampled is never reused (the engine destroys it once it has
    // ended, which the reuse rounds, holding on to their voices, must not meet).
    const Values acquire = Repeat({"acquire", files + "/fx_mono16_48k.wav", "900"}, dummy, 120, repeats);

    std::fprintf(stderr, "play\n");
    // At one call per millisecond this is 3 s of timed calls per run, or 10 s with --full, for
    // each of the four modes and each repeat.
    const int playCount = full ? 10000 : 3000;
    // Keyed by the mode name handed to ChildPlay. The report's table uses the same strings, and a
    // misspelt one would silently make an empty entry.
    std::map<std::string, Values> play;
    for (const char* mode : {"engine", "engine-plain", "raw", "raw-all"})
        play[mode] = Repeat({"play", mode, fx, std::to_string(playCount), "1000"}, dummy, 120, repeats);

    std::fprintf(stderr, "storm\n");
    const std::vector<std::string> blips = {files + "/blip_mono16.wav", files + "/blip_stereo16.wav",
                                            files + "/blip_mono_adpcm.wav"};
    // Each storm runs once and not through Repeat, so its row shows one run's figures and no
    // medians.
    std::map<std::string, Values> storm;
    for (const char* mode : {"fast", "slow"}) {
        std::vector<std::string> args = {"storm", mode, std::to_string(stormCount)};
        args.insert(args.end(), blips.begin(), blips.end());
        storm[mode] = RunChild(args, fast, 1800);
    }

    utsname u{};
    uname(&u);
    std::ostringstream md;
    md << "# The one-shot path of the engine on the real back end\n\n"
       << "Generated by `scripts/bench.sh` (program `bench/engine`); " << sysconf(_SC_NPROCESSORS_ONLN)
       << " logical processors, " << u.sysname << " " << u.release << ". FAudio over SDL's `dummy` driver "
       << "(`SDL_AUDIODRIVER=dummy`, 48 kHz stereo: real time, output discarded) unless said otherwise. Timed "
       << "with `CLOCK_MONOTONIC` around each call; the median over " << repeats << " runs of each statistic.\n\n";

    const double reuse = Num(acquire, "reuse_median_ns"), create = Num(acquire, "create_median_ns"),
                 platform = Num(acquire, "platform_create_median_ns");
    md << "## One-shot voice acquisition: reuse against a fresh voice\n\n"
       << "`AcquireVoice` for a 0.1 s 16-bit mono sound at the output's rate (48 kHz; a voice that resampled is never reused), 900 requests each way. Reuse: rounds of 64 requests "
          "on 64 idle voices of the same format, each voice given a few samples to play between rounds so that "
          "its end report makes it idle again (the list stays at "
       << Fmt(Num(acquire, "reuse_list"), 0)
       << "). Fresh: every voice in the list busy, so each request creates one (the list grows to "
       << Fmt(Num(acquire, "create_list"), 0)
       << "). Platform: `CreateSourceVoice` + `SetSourceSampleRate` on a second graph, nothing else.\n\n"
       << "| acquisition | median µs | p99 µs |\n|---|---:|---:|\n"
       << "| reuse of an idle voice | " << Us(acquire, "reuse_median_ns") << " | " << Us(acquire, "reuse_p99_ns")
       << " |\n"
       << "| fresh voice through the engine | " << Us(acquire, "create_median_ns") << " | "
       << Us(acquire, "create_p99_ns") << " |\n"
       << "| fresh voice, platform calls only | " << Us(acquire, "platform_create_median_ns") << " | "
       << Us(acquire, "platform_create_p99_ns") << " |\n\n"
       << "Reuse ÷ fresh (engine): **" << Ratio(reuse, create) << "**; reuse ÷ fresh (platform only): "
       << Ratio(reuse, platform) << ". Each fresh voice adds about "
       << Fmt(Num(acquire, "create_kb_per_voice"), 1) << " kB of resident memory.\n\n";

    // The engine row with random levels is the numerator of both ratio columns, so it shows 1.00
    // against itself, and above 1 the engine is slower than the row's calls.
    const double me = Num(play["engine"], "play_median_ns"), mine99 = Num(play["engine"], "play_p99_ns");
    md << "## PlayOneShot on a warm engine against the platform calls it makes\n\n"
       << Thousands(playCount) << " calls, one per millisecond, of the 0.1 s sound (about 100 playing at once); 200 "
          "untimed calls warm each run. The platform rows are floors: they find an idle voice of their pool (`GetState` "
          "round it, creating a voice when none is idle) inside the timed call, as a play must.\n\n"
       << "| call | voices at end | voices made while timed | median µs | p99 µs | engine ÷ it, median | engine ÷ it, p99 |\n"
          "|---|---:|---:|---:|---:|---:|---:|\n";
    const std::pair<const char*, const char*> rows[] = {
        {"engine", "`PlayOneShot`, random volume, pitch and pan"},
        {"engine-plain", "`PlayOneShot(1, 0, 0)`"},
        {"raw", "find an idle voice, `Start` + `SubmitSourceBuffer` (floor)"},
        {"raw-all", "find an idle voice, `SetVolume`, `SetFrequencyRatio`, `SetOutputMatrix`, `Start`, `SubmitSourceBuffer`"},
    };
    for (const auto& [mode, what] : rows) {
        const Values& v = play[mode];
        // ChildPlay emits this key in the engine modes alone, so it comes out as NaN for the raw
        // rows, which are marked as not counted.
        const double made = Num(v, "created");
        md << "| " << what << " | " << (v.count("error") ? "failed" : Fmt(Num(v, "voices"), 0)) << " | "
           << (std::isnan(made) ? std::string("(not counted)") : Fmt(made, 0)) << " | "
           << Us(v, "play_median_ns") << " | " << Us(v, "play_p99_ns") << " | "
           << Ratio(me, Num(v, "play_median_ns")) << " | " << Ratio(mine99, Num(v, "play_p99_ns")) << " |\n";
    }
    const Values& e = play["engine"];
    md << "\n`SetSourceSampleRate`, which the engine calls on a reused voice whose rate differs from the sound's, takes "
       << Us(play["raw"], "set_rate_median_ns") << " µs (p99 " << Us(play["raw"], "set_rate_p99_ns")
       << ") on a voice of the same platform, timed apart. ";
    md << "Of the engine's plays with random levels, those that reused a voice took "
       << Us(e, "reusing_median_ns") << " µs (p99 " << Us(e, "reusing_p99_ns") << "), those that made one "
       << Us(e, "creating_median_ns") << " µs (p99 " << Us(e, "creating_p99_ns") << ").\n";

    // The figure without reuse is worked out, not measured: kilobytes per voice times shots,
    // divided twice by 1024. At 20 kB a voice a million shots come to 19.1 GB.
    md << "\n## Voices and memory after " << Thousands(stormCount) << " one-shots\n\n"
       << "Three short sounds in turn (10 ms 16-bit mono, 20 ms 16-bit stereo, 10 ms MS-ADPCM mono), with varied "
          "levels. Here the SDL `disk` driver writes to `/dev/null` with no delay "
          "(`SDL_DISKAUDIODELAY=0`), so the mixer runs as fast as it can and a million sounds end within the "
          "run. Faster: fired back to back. Slower: each waits until the one before it has ended. Without reuse "
          "the list would hold one voice per one-shot, about "
       << Fmt(Num(acquire, "create_kb_per_voice") * double(stormCount) / 1024.0 / 1024.0, 1)
       << " GB at the measured cost per voice. The engine keeps at most 1023 one-shot voices and quietly "
          "refuses a one-shot past that: fired back to back, more sounds are due at once than that, and the "
          "rest are dropped (without the bound the list reached 89,304 voices here, the audio thread slowing "
          "as it grew).\n\n"
       << "| firing | one-shots | list length, peak | list length at end | RSS before MB | RSS growth MB | peak "
          "RSS MB | wall s | host-thread CPU per `PlayOneShot` µs |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const char* mode : {"fast", "slow"}) {
        const Values& v = storm[mode];
        // A failed storm gets a row with its error text, and the arithmetic below is skipped, as
        // it has no figures to work on.
        if (v.count("error")) {
            md << "| " << mode << " | failed: " << v.at("error") << " |||||||\n";
            continue;
        }
        // Kilobytes are divided by 1024 for MB. The CPU total is divided by the shots and then by
        // 1000: 2.5 s over a million shots is 2.50 µs a call.
        md << "| " << (std::string(mode) == "fast" ? "faster than they end" : "slower than they end") << " | "
           << Thousands(long(Num(v, "shots"))) << " | " << Fmt(Num(v, "peak_list"), 0) << " | " << Fmt(Num(v, "end_list"), 0)
           << " | " << Fmt(Num(v, "rss_before_kb") / 1024.0, 1) << " | "
           << Fmt((Num(v, "rss_end_kb") - Num(v, "rss_before_kb")) / 1024.0, 1) << " | "
           << Fmt(Num(v, "rss_peak_kb") / 1024.0, 1) << " | " << Fmt(Num(v, "wall_ns") / 1e9, 1) << " | "
           << Fmt(Num(v, "call_cpu_ns") / Num(v, "shots") / 1000.0, 2) << " |\n";
    }
    // The temporary stream closes at the end of this statement, so the report is written out
    // before the message below names it.
    std::ofstream(out) << md.str();
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s\n", out.c_str());
    return 0;
}

int Main(int argc, char** argv) {
    // Must come before the option parsing: a child's arguments are positional and would be
    // rejected as unknown there.
    if (argc >= 2 && std::string(argv[1]) == "child") return Child(argc, argv);
    std::string files, out;
    bool full = false;
    int repeats = 3;
    long stormCount = 1000000;
    // Starts at 2 because argv[1] is the command, which is checked after the loop. An option that
    // lacks its value fails the i + 1 test and ends up as an unknown argument. Counts are raised
    // to at least 1: Repeat takes the first run's keys and needs one to exist.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc) files = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--full") full = true;
        else if (a == "--storm-count" && i + 1 < argc) stormCount = std::max(1L, std::atol(argv[++i]));
        else if (a == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    // The command, the directory and the output file are all required; the other options have
    // defaults.
    if (argc < 2 || std::string(argv[1]) != "run" || files.empty() || out.empty()) {
        std::fprintf(stderr, "usage: %s run --files DIR --out FILE.md [--full] [--repeats N] [--storm-count N]\n", argv[0]);
        return 1;
    }
    return Parent(files, out, full, repeats, stormCount);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
