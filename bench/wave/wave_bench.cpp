// Loading a 10 MB WAV should cost little more than reading its bytes: one allocation,
// one read, no copy. Both sides allocate a buffer of the file's size each time, as a
// loader must. Prints the ratio of the two (goal: at most 1.2).
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace brellow::testing;

constexpr uint32_t kRate = 44100;
// 16-bit stereo: 10 MiB of samples.
constexpr uint32_t kFrames = 10u * 1024 * 1024 / 4;

const TempFile& File() {
    static const TempFile file(SimpleWav(SampleKind::Pcm16, 2, kRate, kFrames));
    return file;
}

void LoadWave(benchmark::State& state) {
    const PathString& path = File().widePath();
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> buffer;
        DirectX::WaveFileData data;
        if (DirectX::LoadWaveFile(path.c_str(), buffer, &data) != S_OK) {
            state.SkipWithError("LoadWaveFile failed");
            break;
        }
        benchmark::DoNotOptimize(data.sampleData);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * 4);
}

void PlainRead(benchmark::State& state) {
    const std::string& path = File().path();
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * 4);
}

BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(LoadWave)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "median")
                perIteration[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    File();  // written before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto load = reporter.perIteration.find("LoadWave");
    const auto read = reporter.perIteration.find("PlainRead");
    if (load == reporter.perIteration.end() || read == reporter.perIteration.end() || read->second <= 0) {
        std::fprintf(stderr, "wave_bench: missing a result, no ratio\n");
        return 1;
    }
    std::printf("LoadWaveFile / read() on a %u-byte file: %.3f (goal <= 1.2)\n",
                static_cast<unsigned>(kFrames * 4 + 44), load->second / read->second);
    return 0;
}
