// Loading a WAV should cost little more than reading its bytes: one allocation, one
// read, no copy. Both sides allocate a buffer of the file's size each time, as a loader
// must. Prints the ratio of the two per file size (goal: at most 1.2), for the reader
// alone and for the exported load into a slot with an engine running.
#include "api/library_state.h"
#include "brellow.h"
#include "engine/audio_engine.h"
#include "wave/codecs.h"
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace brellow::testing;

constexpr uint32_t kRate = 44100;

// The sizes of the peers' load table: 0.1 s of 16-bit mono, 0.25 s of 16-bit stereo, and
// 10 MiB of 16-bit stereo samples. Argument: index into this table.
struct Size {
    const char* what;
    uint16_t channels;
    uint32_t frames;
};
constexpr Size kSizes[] = {
    {"16-bit mono, 0.1 s", 1, 4410},
    {"16-bit stereo, 0.25 s", 2, 11025},
    {"16-bit stereo, 10 MiB", 2, 10u * 1024 * 1024 / 4},
};

const TempFile& File(size_t index) {
    static std::map<size_t, std::unique_ptr<TempFile>> files;
    auto& file = files[index];
    if (!file)
        file = std::make_unique<TempFile>(
            SimpleWav(SampleKind::Pcm16, kSizes[index].channels, kRate, kSizes[index].frames));
    return *file;
}

int64_t SampleBytes(size_t index) { return int64_t(kSizes[index].frames) * kSizes[index].channels * 2; }

void LoadWave(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    const PathString& path = File(index).widePath();
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> buffer;
        DirectX::WaveFileData data;
        if (DirectX::LoadWaveFile(path.c_str(), buffer, &data) != S_OK) {
            state.SkipWithError("LoadWaveFile failed");
            break;
        }
        benchmark::DoNotOptimize(data.sampleData);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SampleBytes(index));
}

// `keepPrevious`: each buffer is freed only after the next read, as a slot keeps its
// sound until the new one has loaded (for 10 MiB that decides whether the allocator
// hands out fresh pages).
void ReadOnce(benchmark::State& state, const std::string& path, bool keepPrevious = false) {
    std::unique_ptr<uint8_t[]> previous;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto size = static_cast<size_t>(info.st_size);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        const ssize_t got = ::read(fd, buffer.get(), size);
        ::close(fd);
        if (got != static_cast<ssize_t>(size)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer.get());
        if (keepPrevious) previous = std::move(buffer);
    }
}

void PlainRead(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    ReadOnce(state, File(index).path(), state.range(1) != 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SampleBytes(index));
}

// ---- the exported load, in a process with an engine
// A process with an engine has its audio thread, and a second thread alone makes each
// system call of a read() dearer (the kernel shares the file table, the C library
// turns on cancellation around each call). So the export is compared with one read()
// in the same process; the table also gives it against the read() above.

constexpr uint32_t kLoadSlot = 0, kPlaySlot = 1;
constexpr int kIdleVoices = 64;

// The engine opens on first use and stays for the rest of the run: every benchmark
// after the first that needs it sees the same process.
bool EngineRunning() {
    static const bool running = [] {
        // SDL's dummy driver runs a real audio thread without a device.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        return CreateAudioEngine(2) == 1;
    }();
    return running;
}

// Another slot's one-shots have played and ended: their voices wait idle in the pool.
size_t LeaveIdleVoices() {
    static const size_t voices = [] {
        if (CreateSoundEffectInstance(kPlaySlot, File(0).widePath().c_str()) != int32_t(kPlaySlot))
            return size_t{0};
        for (int i = 0; i < kIdleVoices; ++i) SoundEffectPlayVolPtchPan(kPlaySlot, 0.5, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a 0.1 s sound
        const DirectX::AudioEngine* engine = brellow::api::testing::CurrentEngine();
        return engine ? engine->OneShotVoiceCount() : size_t{0};
    }();
    return voices;
}

void ReadBesideEngine(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    if (!EngineRunning()) {
        state.SkipWithError("CreateAudioEngine failed");
        return;
    }
    if (state.range(1)) LeaveIdleVoices();
    ReadOnce(state, File(index).path(), true);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SampleBytes(index));
}

// Each load replaces the slot's previous sound, which is freed inside the call.
void ExportLoad(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    if (!EngineRunning()) {
        state.SkipWithError("CreateAudioEngine failed");
        return;
    }
    if (state.range(1) && LeaveIdleVoices() == 0) {
        state.SkipWithError("no one-shot voice was left in the pool");
        return;
    }
    const auto* path = reinterpret_cast<const brellow_char16*>(File(index).widePath().c_str());
    for (auto _ : state) {
        if (CreateSoundEffectInstance(kLoadSlot, path) != int32_t(kLoadSlot)) {
            state.SkipWithError(BrellowLastError());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SampleBytes(index));
}

// ---- loads that decode: formats the platform does not take, decoded at load
// Stereo at 44.1 kHz, 0.25 s and 10 s; the content does not change the work (zeros are
// valid blocks of both ADPCM kinds).
struct Codec {
    const char* what;
    Bytes (*fmt)();
    uint32_t bytesPerSecond;  // of the data chunk
    bool loop;                // a loop off the MS-ADPCM blocks
};
const Codec kCodecs[] = {
    {"IMA ADPCM", [] { return FmtRaw(0x11, 2, kRate, 44359, 2048, 4, {0xF9, 0x07}); }, 44359, false},
    {"mu-law", [] { return FmtRaw(7, 2, kRate, kRate * 2, 2, 8); }, kRate * 2, false},
    {"64-bit float", [] { return FmtRaw(3, 2, kRate, kRate * 16, 16, 64); }, kRate * 16, false},
    {"MS-ADPCM, loop off its blocks", [] { return FmtAdpcm(kRate, 2, 1012); }, 44588, true},
};
constexpr double kCodecSeconds[] = {0.25, 10.0};

size_t CodecIndex(size_t codec, size_t length) { return codec * std::size(kCodecSeconds) + length; }

const TempFile& CodecFile(size_t index) {
    static std::map<size_t, std::unique_ptr<TempFile>> files;
    auto& file = files[index];
    if (!file) {
        const Codec& codec = kCodecs[index / std::size(kCodecSeconds)];
        const double seconds = kCodecSeconds[index % std::size(kCodecSeconds)];
        const Bytes fmt = codec.fmt();
        uint16_t blockAlign;
        std::memcpy(&blockAlign, fmt.data() + 12, 2);
        const auto bytes = static_cast<size_t>(codec.bytesPerSecond * seconds) / blockAlign * blockAlign;
        WavBuilder wav;
        wav.Add("fmt ", fmt).Add("data", Bytes(bytes, 0));
        if (codec.loop) wav.Add("smpl", SmplPayload({{0, 1000, 5000}}));
        file = std::make_unique<TempFile>(wav.Build());
    }
    return *file;
}

void ExportLoadCodec(benchmark::State& state) {
    if (!EngineRunning()) {
        state.SkipWithError("CreateAudioEngine failed");
        return;
    }
    const auto* path =
        reinterpret_cast<const brellow_char16*>(CodecFile(size_t(state.range(0))).widePath().c_str());
    for (auto _ : state) {
        if (CreateSoundEffectInstance(kLoadSlot, path) != int32_t(kLoadSlot)) {
            state.SkipWithError(BrellowLastError());
            break;
        }
    }
}

void ReadCodecBesideEngine(benchmark::State& state) {
    if (!EngineRunning()) {
        state.SkipWithError("CreateAudioEngine failed");
        return;
    }
    ReadOnce(state, CodecFile(size_t(state.range(0))).path(), true);
}

// Interleaved per size, so both sides of a ratio run under the same machine load. The
// engine's benchmarks come last: the reader's run in a process with one thread.
void Register() {
    for (int i = 0; i < int(std::size(kSizes)); ++i) {
        const double minTime = i == 2 ? 0.5 : 0.2;
        benchmark::RegisterBenchmark("PlainRead", PlainRead)->Args({i, 0})->Unit(benchmark::kMicrosecond)
            ->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("LoadWave", LoadWave)->Arg(i)->Unit(benchmark::kMicrosecond)
            ->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
    }
    // The baseline of the export's rows, still with one thread.
    for (int i = 0; i < int(std::size(kSizes)); ++i)
        benchmark::RegisterBenchmark("PlainRead", PlainRead)->Args({i, 1})->Unit(benchmark::kMicrosecond)
            ->MinTime(i == 2 ? 0.5 : 0.2)->Repetitions(5)->ReportAggregatesOnly(true);
    // Second argument: 1 once another slot's plays have left idle voices in the pool
    // (from then on for the rest of the run, so those rows come last).
    for (int idle = 0; idle < 2; ++idle) {
        for (int i = 0; i < (idle ? 1 : int(std::size(kSizes))); ++i) {
            const double minTime = i == 2 ? 0.5 : 0.2;
            benchmark::RegisterBenchmark("ReadBesideEngine", ReadBesideEngine)->Args({i, idle})
                ->Unit(benchmark::kMicrosecond)->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark("ExportLoad", ExportLoad)->Args({i, idle})
                ->Unit(benchmark::kMicrosecond)->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
        }
    }
    for (size_t c = 0; c < std::size(kCodecs); ++c) {
        for (size_t l = 0; l < std::size(kCodecSeconds); ++l) {
            const auto i = static_cast<int64_t>(CodecIndex(c, l));
            benchmark::RegisterBenchmark("ReadCodecBesideEngine", ReadCodecBesideEngine)->Arg(i)
                ->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark("ExportLoadCodec", ExportLoadCodec)->Arg(i)
                ->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
        }
    }
}

// Keeps each benchmark's median time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "median")
                perIteration[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (size_t i = 0; i < std::size(kSizes); ++i) File(i);  // written before any timing
    for (size_t i = 0; i < std::size(kCodecs) * std::size(kCodecSeconds); ++i) CodecFile(i);
    Register();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missing = 0;
    std::printf("\n| file | bytes | LoadWaveFile µs | one read() µs | ratio (goal <= 1.2) |\n|---|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const std::string arg = std::to_string(i);
        const auto load = reporter.perIteration.find("LoadWave/" + arg);
        const auto read = reporter.perIteration.find("PlainRead/" + arg + "/0");
        if (load == reporter.perIteration.end() || read == reporter.perIteration.end() || read->second <= 0) {
            ++missing;
            continue;
        }
        std::printf("| %s | %lld | %.2f | %.2f | %.3f |\n", kSizes[i].what,
                    static_cast<long long>(SampleBytes(i) + 44), load->second, read->second,
                    load->second / read->second);
    }
    std::printf("\n| file | export load µs | one read() beside the engine µs | ratio | one read() "
                "without the engine µs | ratio |\n|---|---:|---:|---:|---:|---:|\n");
    for (int idle = 0; idle < 2; ++idle) {
        for (size_t i = 0; i < (idle ? 1 : std::size(kSizes)); ++i) {
            const std::string arg = std::to_string(i) + "/" + std::to_string(idle);
            const auto load = reporter.perIteration.find("ExportLoad/" + arg);
            const auto read = reporter.perIteration.find("ReadBesideEngine/" + arg);
            const auto alone = reporter.perIteration.find("PlainRead/" + std::to_string(i) + "/1");
            if (load == reporter.perIteration.end() || read == reporter.perIteration.end() ||
                alone == reporter.perIteration.end() || read->second <= 0 || alone->second <= 0) {
                ++missing;
                continue;
            }
            char label[96];
            std::snprintf(label, sizeof(label), "%s%s", kSizes[i].what,
                          idle ? ", after plays of another slot" : "");
            if (idle)
                std::snprintf(label + std::strlen(label), sizeof(label) - std::strlen(label),
                              " (%zu idle one-shot voices)", LeaveIdleVoices());
            std::printf("| %s | %.2f | %.2f | %.3f | %.2f | %.3f |\n", label, load->second,
                        read->second, load->second / read->second, alone->second,
                        load->second / alone->second);
        }
    }
    std::printf("\n| decoded at load | file bytes | decoded bytes | export load µs | one read() "
                "beside the engine µs | ratio |\n|---|---:|---:|---:|---:|---:|\n");
    for (size_t c = 0; c < std::size(kCodecs); ++c) {
        for (size_t l = 0; l < std::size(kCodecSeconds); ++l) {
            const std::string arg = std::to_string(CodecIndex(c, l));
            const auto load = reporter.perIteration.find("ExportLoadCodec/" + arg);
            const auto read = reporter.perIteration.find("ReadCodecBesideEngine/" + arg);
            if (load == reporter.perIteration.end() || read == reporter.perIteration.end() ||
                read->second <= 0) {
                ++missing;
                continue;
            }
            const TempFile& file = CodecFile(CodecIndex(c, l));
            struct stat info {};
            ::stat(file.path().c_str(), &info);
            std::unique_ptr<uint8_t[]> buffer;
            DirectX::WaveFileData data;
            const uint64_t decoded =
                DirectX::LoadWaveFile(file.widePath().c_str(), buffer, &data) == S_OK
                    ? DirectX::DecodedSize(data.format, data.sampleDataBytes)
                    : 0;
            std::printf("| %s, %.2f s | %lld | %llu | %.2f | %.2f | %.3f |\n", kCodecs[c].what,
                        kCodecSeconds[l], static_cast<long long>(info.st_size),
                        static_cast<unsigned long long>(decoded), load->second, read->second,
                        load->second / read->second);
        }
    }
    if (missing) {
        std::fprintf(stderr, "wave_bench: %d row(s) without a result, no ratio\n", missing);
        return 1;
    }
    return 0;
}
