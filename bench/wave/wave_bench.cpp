// Loading a WAV should cost little more than reading its bytes: one allocation, one
// read, no copy. Both sides allocate a buffer of the file's size each time, as a loader
// must. Prints the ratio of the two per file size (goal: at most 1.2).
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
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

void PlainRead(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    const std::string& path = File(index).path();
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
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SampleBytes(index));
}

// Interleaved per size, so both sides of a ratio run under the same machine load.
void Register() {
    for (int i = 0; i < int(std::size(kSizes)); ++i) {
        const double minTime = i == 2 ? 0.5 : 0.2;
        benchmark::RegisterBenchmark("PlainRead", PlainRead)->Arg(i)->Unit(benchmark::kMicrosecond)
            ->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("LoadWave", LoadWave)->Arg(i)->Unit(benchmark::kMicrosecond)
            ->MinTime(minTime)->Repetitions(5)->ReportAggregatesOnly(true);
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
    Register();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missing = 0;
    std::printf("\n| file | bytes | LoadWaveFile µs | one read() µs | ratio (goal <= 1.2) |\n|---|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const std::string arg = std::to_string(i);
        const auto load = reporter.perIteration.find("LoadWave/" + arg);
        const auto read = reporter.perIteration.find("PlainRead/" + arg);
        if (load == reporter.perIteration.end() || read == reporter.perIteration.end() || read->second <= 0) {
            ++missing;
            continue;
        }
        std::printf("| %s | %lld | %.2f | %.2f | %.3f |\n", kSizes[i].what,
                    static_cast<long long>(SampleBytes(i) + 44), load->second, read->second,
                    load->second / read->second);
    }
    if (missing) {
        std::fprintf(stderr, "wave_bench: %d size(s) without a result, no ratio\n", missing);
        return 1;
    }
    return 0;
}
