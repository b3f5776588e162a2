// Writes the fuzzer's seed files, one per shape the reader knows, into a directory.
#include "wav_builder.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace brellow::testing;

// The whole set is built in memory before the first write, so the directory is touched only once
// every seed exists. The exit status tells a script what happened: 2 for a wrong argument count, 1
// for a failed write, 0 when every seed was written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // One block of 16-bit mono samples serves as the data chunk of many seeds, even those whose
    // fmt chunk declares another layout or a compressed codec, so in those the payload does not
    // match its header.
    const Bytes audio = SineSamples(SampleKind::Pcm16, 1, 8000, 16);
    // Each name becomes a file name and must stay unique, or two seeds would share one path.
    // Chunks are added in the order written, which matters in "leading-junk", where data comes
    // before fmt. Numbers inside a fmt chunk depend on each other: in "ima-adpcm", a 512-byte
    // stereo block loses 8 header bytes, the other 504 hold 504 frames at 4 bits per channel, and
    // the header adds one, giving 505, stored low byte first as F9 01. The byte rate follows as
    // 8000 * 512 / 505, cut to 8110. Its 600 data bytes make one full block plus 88 left over.
    std::vector<std::pair<std::string, Bytes>> seeds = {
        {"pcm8", SimpleWav(SampleKind::Pcm8, 1, 8000, 16)},
        {"pcm16", SimpleWav(SampleKind::Pcm16, 2, 22050, 16)},
        {"pcm24", SimpleWav(SampleKind::Pcm24, 2, 48000, 8)},
        {"pcm32", SimpleWav(SampleKind::Pcm32, 1, 44100, 8)},
        {"float", SimpleWav(SampleKind::Float32, 2, 44100, 8)},
        {"adpcm", WavBuilder().Add("fmt ", FmtAdpcm(22050, 1)).Add("data", Bytes(38, 0)).Build()},
        {"extensible-pcm",
         WavBuilder().Add("fmt ", FmtExtensible(44100, 2, 32, 24, 3, 1)).Add("data", audio).Build()},
        {"extensible-wma",
         WavBuilder("XWMA").Add("fmt ", FmtExtensible(44100, 2, 16, 0, 0, 0x161))
             .Add("data", audio).Add("dpds", SeekPayload({1, 2, 3})).Build()},
        {"xwma", WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", audio)
                     .Add("dpds", SeekPayload({100, 200})).Build()},
        {"xma2", WavBuilder().Add("fmt ", FmtRaw(0x166, 2, 48000, 1, 1, 16, Bytes(34, 0)))
                     .Add("data", audio).Add("seek", SeekPayload({5})).Build()},
        {"wsmp", WavBuilder().Add("fmt ", FmtPcm(8000, 1, 16)).Add("data", audio)
                     .Add("wsmp", WsmpPayload({{2, 1, 2}, {1, 3, 4}})).Build()},
        {"smpl", WavBuilder().Add("fmt ", FmtPcm(8000, 1, 16)).Add("data", audio)
                     .Add("smpl", SmplPayload({{1, 5, 6}, {0, 100, 199}})).Build()},
        {"leading-junk", WavBuilder().Leading("JUNK", Bytes(5, 0)).Add("JUNK", Bytes(3, 0))
                             .Add("data", audio).Add("fmt ", FmtPcm(8000, 1, 16)).Build()},
        {"smpl-wrapped", WavBuilder().Add("fmt ", FmtPcm(8000, 1, 16)).Add("data", audio)
                             .Add("smpl", SmplPayload({{0, 10, 5}})).Build()},
        {"adpcm-loop", WavBuilder().Add("fmt ", FmtAdpcm(22050, 1)).Add("data", Bytes(76, 0))
                           .Add("smpl", SmplPayload({{0, 30, 200}})).Build()},
        {"odd-chunks-padded",
         WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8)).Add(Chunk{"LIST", Bytes(7, 'a'), {}, true})
             .Add(Chunk{"data", Bytes(33, 0x80), {}, true}).Add("smpl", SmplPayload({{0, 3, 20}})).Build()},
        {"ima-adpcm", WavBuilder().Add("fmt ", FmtRaw(0x11, 2, 8000, 8110, 512, 4, {0xF9, 0x01}))
                          .Add("data", Bytes(600, 0x21)).Add("smpl", SmplPayload({{0, 7, 300}})).Build()},
        {"mulaw", WavBuilder().Add("fmt ", FmtRaw(7, 1, 8000, 8000, 1, 8)).Add("data", Bytes(40, 0x55)).Build()},
        {"alaw-extensible", WavBuilder().Add("fmt ", FmtExtensible(8000, 2, 8, 8, 3, 6))
                                .Add("data", Bytes(40, 0xD5)).Build()},
        {"float64", WavBuilder().Add("fmt ", FmtRaw(3, 1, 8000, 64000, 8, 64)).Add("data", Bytes(64, 0)).Build()},
        {"riff-size-large", WavBuilder().Add("fmt ", FmtPcm(8000, 1, 16)).Add("data", audio)
                                .RiffSize(0xFFFFFFFFu).Trailing(Bytes(5, 's')).Build()},
    };
    for (const auto& [name, bytes] : seeds) {
        const std::string path = dir + "/" + name + ".wav";
        // The first failure ends the run, leaving the seeds written before it in the directory.
        if (!WriteFile(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // Reached only when no write failed, so the table's size is also the number of files written.
    std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
    return 0;
}
