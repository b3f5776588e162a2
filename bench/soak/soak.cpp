// Soak on the real back end and its audio thread: a million one-shots of several
// sounds at random levels, slots reloaded while they play, the engine re-created on
// the way. Prints peak live voices, resident memory over the run and plays per second.
// Exit code 0 when every call behaved; sanitizers add their own verdict.
//
//   brellow_soak [--plays N] [--seed S] [--dir DIR] [--driver disk|dummy]
#include "brellow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live_voices.h"

namespace {

struct Options {
    uint64_t plays = 1000000;
    uint32_t seed = 1;
    std::string dir = "/tmp";
    std::string driver = "disk";
};

struct WavSpec {
    const char* name;
    uint16_t tag;  // 1 PCM, 3 float
    uint16_t channels;
    uint16_t bits;
    uint32_t rate;
    double seconds;
};

// Short sounds of every plain format class, so several one-shot voice kinds are in use.
const WavSpec kSounds[] = {
    {"mono8.wav", 1, 1, 8, 22050, 0.03},
    {"stereo16.wav", 1, 2, 16, 44100, 0.05},
    {"mono16_48k.wav", 1, 1, 16, 48000, 0.02},
    {"stereo24.wav", 1, 2, 24, 32000, 0.04},
    {"monofloat.wav", 3, 1, 32, 44100, 0.06},
    {"stereofloat_96k.wav", 3, 2, 32, 96000, 0.025},
};

void Put(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool WriteWav(const std::string& path, const WavSpec& spec) {
    const uint32_t frames = static_cast<uint32_t>(spec.seconds * spec.rate);
    const uint32_t block = spec.channels * spec.bits / 8;
    std::string data;
    for (uint32_t i = 0; i < frames; ++i) {
        const double s = 0.3 * std::sin(2.0 * M_PI * 523.25 * i / spec.rate);
        for (uint16_t c = 0; c < spec.channels; ++c) {
            if (spec.tag == 3) {
                float f = static_cast<float>(s);
                uint32_t u;
                std::memcpy(&u, &f, 4);
                Put(data, u, 4);
            } else if (spec.bits == 8) {
                Put(data, static_cast<uint32_t>(128 + 127 * s), 1);
            } else {
                const int32_t v = static_cast<int32_t>(s * ((1 << (spec.bits - 1)) - 1));
                Put(data, static_cast<uint32_t>(v), spec.bits / 8);
            }
        }
    }
    std::string file = "RIFF";
    Put(file, 36 + static_cast<uint32_t>(data.size()), 4);
    file += "WAVEfmt ";
    Put(file, 16, 4);
    Put(file, spec.tag, 2);
    Put(file, spec.channels, 2);
    Put(file, spec.rate, 4);
    Put(file, spec.rate * block, 4);
    Put(file, block, 2);
    Put(file, spec.bits, 2);
    file += "data";
    Put(file, static_cast<uint32_t>(data.size()), 4);
    file += data;
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

std::u16string Wide(const std::string& path) { return std::u16string(path.begin(), path.end()); }

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int g_failures = 0;

void Check(const char* what, uint64_t at) {
    const char* error = BrellowLastError();
    if (error[0] != '\0') {
        if (g_failures < 10) std::fprintf(stderr, "play %llu: %s failed: %s\n",
                                          static_cast<unsigned long long>(at), what, error);
        ++g_failures;
    }
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--plays") o.plays = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--dir") o.dir = argv[i + 1];
        else if (flag == "--driver") o.driver = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);

    // The host picks the output, as a real host would: the library reads no setting.
    if (options.driver == "disk") {
        setenv("SDL_AUDIODRIVER", "disk", 0);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
        setenv("SDL_DISKAUDIODELAY", "1", 0);  // about ten times real time
    } else {
        setenv("SDL_AUDIODRIVER", options.driver.c_str(), 0);
    }

    brellow::soak::InstallVoiceCounter();

    std::vector<std::u16string> paths;
    for (const WavSpec& spec : kSounds) {
        const std::string path = options.dir + "/" + spec.name;
        if (!WriteWav(path, spec)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 2;
        }
        paths.push_back(Wide(path));
    }

    const long rssBefore = ResidentKiB();
    constexpr uint32_t kSlots = 8;
    constexpr size_t kLiveTarget = 64;
    std::mt19937 rng(options.seed);
    std::uniform_real_distribution<double> volume(0.0, 1.5), unit(-1.0, 1.0);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    uint32_t slots = kSlots;
    if (CreateAudioEngine(slots) != 1) {
        std::fprintf(stderr, "CreateAudioEngine: %s\n", BrellowLastError());
        return 1;
    }
    for (uint32_t s = 0; s < slots; ++s) {
        if (CreateSoundEffectInstance(s, paths[s % paths.size()].c_str()) != static_cast<int32_t>(s)) {
            std::fprintf(stderr, "load slot %u: %s\n", s, BrellowLastError());
            return 1;
        }
    }

    // Memory is compared from the point where the voice pool has had time to reach its
    // working size, so that only growth with the number of plays shows.
    const uint64_t engineEvery = std::clamp<uint64_t>(options.plays / 10, 1000, 50000);
    const uint64_t warmUp = std::max<uint64_t>(1, options.plays / 10);
    long rssStart = ResidentKiB(), rssPeak = rssStart;
    size_t peakVoices = 0, peakAllocated = 0;
    uint64_t reloads = 0, engines = 1, paced = 0;
    uint64_t passesSeen = brellow::soak::PassesStarted();
    size_t playsSincePass = 0;
    const auto start = std::chrono::steady_clock::now();

    for (uint64_t i = 0; i < options.plays; ++i) {
        const uint32_t slot = pick(slots);
        SoundEffectPlayVolPtchPan(slot, volume(rng), unit(rng), unit(rng));
        Check("one-shot", i);
        ++playsSincePass;

        if (i % 16 == 0) {
            // Keep the number of sounds in flight near what a busy game has, so the audio
            // thread, not the host, decides when voices come free.
            // Plays since the last pass the engine started are queued for the audio
            // thread and not yet submitted: they are in flight too.
            auto inFlight = [&] {
                const uint64_t passes = brellow::soak::PassesStarted();
                if (passes != passesSeen) {
                    passesSeen = passes;
                    playsSincePass = 0;
                }
                return brellow::soak::LiveVoices() + playsSincePass;
            };
            size_t live = inFlight();
            peakVoices = std::max(peakVoices, live);
            peakAllocated = std::max(peakAllocated, brellow::soak::AllocatedVoices());
            const auto waitStart = std::chrono::steady_clock::now();
            while (live > kLiveTarget) {
                if (std::chrono::steady_clock::now() - waitStart > std::chrono::seconds(5)) {
                    std::fprintf(stderr, "play %llu: %zu voices still playing after 5 s\n",
                                 static_cast<unsigned long long>(i), live);
                    ++g_failures;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++paced;
                live = inFlight();
            }
        }
        if (i % 997 == 500) {
            const uint32_t target = pick(slots);
            if (CreateSoundEffectInstance(target, paths[pick(paths.size())].c_str()) !=
                static_cast<int32_t>(target))
                Check("reload", i);
            ++reloads;
        }
        if (i % 211 == 7) {
            const uint32_t s = pick(slots);
            switch (pick(6)) {
            case 0: SoundEffectInstancePlay(s); Check("instance play", i); break;
            case 1: SoundEffectInstancePause(s); Check("instance pause", i); break;
            case 2: SoundEffectInstanceResume(s); Check("instance resume", i); break;
            case 3: SoundEffectInstanceStop(s); Check("instance stop", i); break;
            case 4: SoundEffectInstanceSetVolume(s, volume(rng)); Check("instance volume", i); break;
            default:
                SoundEffectInstanceSetPitch(s, unit(rng)); Check("instance pitch", i);
                SoundEffectInstanceSetPan(s, unit(rng)); Check("instance pan", i);
                break;
            }
        }
        if (i % engineEvery == engineEvery - 1) {
            // A new engine with a different count: kept slots reload on their next play,
            // dropped ones are loaded again when the count comes back.
            const uint32_t previous = slots;
            slots = slots == kSlots ? kSlots - 2 : kSlots;
            if (CreateAudioEngine(slots) != 1) Check("CreateAudioEngine", i);
            for (uint32_t s = previous; s < slots; ++s)
                if (CreateSoundEffectInstance(s, paths[s % paths.size()].c_str()) != static_cast<int32_t>(s))
                    Check("load", i);
            ++engines;
        }
        if (i + 1 == warmUp) rssStart = ResidentKiB();
        if (i % 4096 == 0) rssPeak = std::max(rssPeak, ResidentKiB());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rssEnd = ResidentKiB();
    rssPeak = std::max(rssPeak, rssEnd);

    std::printf("plays               %llu\n", static_cast<unsigned long long>(options.plays));
    std::printf("reloads             %llu\n", static_cast<unsigned long long>(reloads));
    std::printf("engines             %llu\n", static_cast<unsigned long long>(engines));
    std::printf("peak live voices    %zu\n", peakVoices);
    std::printf("peak source voices  %zu\n", peakAllocated);
    std::printf("voices at end       %zu\n", brellow::soak::AllocatedVoices());
    std::printf("paced waits         %llu\n", static_cast<unsigned long long>(paced));
    std::printf("resident before     %ld KiB\n", rssBefore);
    std::printf("resident start      %ld KiB (after %llu plays)\n", rssStart,
                static_cast<unsigned long long>(warmUp));
    std::printf("resident end        %ld KiB\n", rssEnd);
    std::printf("resident peak       %ld KiB\n", rssPeak);
    std::printf("end/start           %.3f\n", static_cast<double>(rssEnd) / rssStart);
    std::printf("seconds             %.2f\n", seconds);
    std::printf("plays per second    %.0f\n", options.plays / seconds);
    std::printf("failed calls        %d\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
