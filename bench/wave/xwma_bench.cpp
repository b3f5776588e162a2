// What an xWMA load costs where the library decodes it (FAudio): the reader, the packet
// table check and the decode, against one read() of the same file, in one run. Prints
// the ratio and the decode time per second of sound.
#include "sound/xwma_decode.h"
#include "wave/wav_file.h"
#include "wave/xwma_packets.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The position here is the benchmark's argument, the key in g_seconds and the suffix of the
// reporter's keys, so the three are joined by index alone.
const char* const kFiles[] = {"tone440_44100_mono_64k.xwma", "tone440_48000_stereo_96k.xwma",
                              "tone440_32000_stereo_64k.xwma"};

std::string PathOf(size_t i) { return std::string(BRELLOW_XWMA_FIXTURES) + "/" + kFiles[i]; }

// Null means that opening, sizing or reading failed. A read that returns fewer bytes than fstat
// reported counts as a failure too, so a caller never measures part of a file.
std::unique_ptr<uint8_t[]> ReadAll(const std::string& path, size_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return nullptr;
    size = static_cast<size_t>(info.st_size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    const ssize_t got = ::read(fd, buffer.get(), size);
    ::close(fd);
    // The move is needed because the conditional is not a plain local name: without it the
    // unique_ptr would have to be copied, which does not compile.
    return got == static_cast<ssize_t>(size) ? std::move(buffer) : nullptr;
}

// Seconds of sound by file index, written by XwmaLoad and read by main after the runs. A file that
// never decoded reads as 0, which main treats as a missing row.
std::map<size_t, double> g_seconds;

// The baseline goes through the same ReadAll as XwmaLoad, open and allocation included, so the
// difference between the two is the parse, the table check and the decode.
void OneRead(benchmark::State& state) {
    const std::string path = PathOf(size_t(state.range(0)));
    for (auto _ : state) {
        size_t size = 0;
        auto bytes = ReadAll(path, size);
        if (!bytes) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes.get());
    }
}

void XwmaLoad(benchmark::State& state) {
    const size_t i = size_t(state.range(0));
    const std::string path = PathOf(i);
    for (auto _ : state) {
        size_t size = 0;
        auto bytes = ReadAll(path, size);
        DirectX::WaveFileData data;
        if (!bytes || DirectX::ParseWaveBuffer(bytes.get(), size, &data) != S_OK) {
            state.SkipWithError("not read");
            break;
        }
        // The check comes before the decode because DecodeXwma takes the decoded size from its
        // result. A faulty table ends the run with an error.
        const auto table = DirectX::CheckPacketTable(data.format, data.sampleDataBytes,
                                                     data.seekTable, data.seekEntryCount);
        DirectX::DecodedAudio decoded;
        std::string reason;
        if (table.fault != DirectX::PacketTableFault::None ||
            DirectX::DecodeXwma(data, table.decodedBytes, decoded, reason) != S_OK) {
            state.SkipWithError(("not decoded: " + reason).c_str());
            break;
        }
        // For 16-bit mono at 44100 Hz the rate is 88200 bytes a second, so 44100 decoded bytes are
        // 0.5 s.
        g_seconds[i] = double(decoded.bytes) / decoded.format.nAvgBytesPerSec;
        benchmark::DoNotOptimize(decoded.samples.get());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keeps the median of the five repetitions under a key such as "XwmaLoad/1", in the
        // benchmark's own unit, microseconds.
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                perIteration[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (int i = 0; i < int(std::size(kFiles)); ++i) {
        benchmark::RegisterBenchmark("OneRead", OneRead)->Arg(i)->Unit(benchmark::kMicrosecond)
            ->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("XwmaLoad", XwmaLoad)->Arg(i)->Unit(benchmark::kMicrosecond)
            ->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missing = 0;
    std::printf("\n| xWMA file | sound s | load with decode µs | one read() µs | ratio | decode µs per s of sound |\n"
                "|---|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        const auto load = reporter.perIteration.find("XwmaLoad/" + std::to_string(i));
        const auto read = reporter.perIteration.find("OneRead/" + std::to_string(i));
        // These tests also guard the divisions below.
        if (load == reporter.perIteration.end() || read == reporter.perIteration.end() || read->second <= 0 ||
            g_seconds[i] <= 0) {
            ++missing;
            continue;
        }
        // With a load of 500 µs, a read of 20 µs and 2 s of sound, the ratio is 25 and the decode
        // costs 240 µs per second.
        std::printf("| %s | %.3f | %.1f | %.2f | %.0f | %.1f |\n", kFiles[i], g_seconds[i], load->second,
                    read->second, load->second / read->second, (load->second - read->second) / g_seconds[i]);
    }
    if (missing) {
        std::fprintf(stderr, "xwma_bench: %d row(s) without a result\n", missing);
        return 1;
    }
    return 0;
}
