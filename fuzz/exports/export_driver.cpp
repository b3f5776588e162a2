/*
 * Turns a string of bytes into a sequence of calls on the library's exported functions and returns
 * the first broken promise as text, or an empty string when none was seen. Fixture files are
 * written once to a temporary directory and shared by later inputs through g_env. Each input
 * starts from a library shut down, then Run::Execute draws an operation and its operands byte by
 * byte, makes the call and compares result, error text and code with a small Model of the expected
 * state. The fake platform can also be told to fail, which relaxes the checks of the next library
 * call.
 */
#include "export_driver.h"

#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "platform/system.h"
#include "platform/wma_decoder.h"
#include "platform/xaudio2.h"
#include "wav_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brellow::fuzzing {
namespace {

using testing::Bytes;
using testing::FakeOptions;
using testing::FakePlatform;
using testing::SampleKind;
using testing::WavBuilder;

// What loading a fixture must give. "Either" covers files whose fate is the reader's
// business; the driver then only follows what happened.
enum class Expect { Accept, Reject, Either };

// The name is also the file name on disk, with ".wav" added, so it must be unique and fit for a
// path. Failure messages quote it as the label.
struct Fixture {
    const char* name;
    Expect expect;
    Bytes bytes;
    uint64_t sparseSize = 0;  // when set, the file is extended to this size with a hole
    // Loads, but a real back end may refuse to play it (no decoder for the format).
    bool platformMayRefuse = false;
};

// The min keeps this from growing the input: asking for more bytes than there are returns them
// all, with no zeros added.
Bytes Prefix(Bytes bytes, size_t n) {
    bytes.resize(std::min(n, bytes.size()));
    return bytes;
}

// The same arguments give the same bytes, so a failing input can be run again. From 0x5a the
// sequence is 90, 127, 164, 201, 238 and then 19, where it wraps past 255.
Bytes Filler(size_t n, uint8_t seed = 0x5a) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
    return b;
}

// Each fixture pairs file bytes with the outcome that CheckLoad will demand. Most rejected ones
// differ from a loadable file in one respect, so a change of outcome points at one rule of the
// reader.
std::vector<Fixture> MakeFixtures() {
    using testing::FmtAdpcm;
    using testing::FmtExtensible;
    using testing::FmtFloat;
    using testing::FmtPcm;
    using testing::FmtRaw;
    using testing::FmtXwma;
    using testing::SimpleWav;
    using testing::SineSamples;
    const Bytes pcm16 = SimpleWav(SampleKind::Pcm16, 2, 44100, 4410);
    const Bytes someData = SineSamples(SampleKind::Pcm16, 1, 44100, 64);

    // A header size field far beyond the chunk: the loop is passed over.
    Bytes hugeWsmpHeader = testing::WsmpPayload({{0, 4, 16}});
    testing::SetU32(hugeWsmpHeader, 0, 0xFFFFFFF0u);

    // One flipped bit in the coefficient table is enough: the file is otherwise a proper ADPCM
    // file and is expected to be refused for that alone.
    Bytes badCoefficient = FmtAdpcm(22050, 1, 64);
    badCoefficient[testing::fmt_offset::kCoefficients] ^= 1;

    // The first entry must stay a loadable file named pcm16-stereo: MakePath uses fixturePaths[0]
    // as its good path and spells that file name out in its very long path. MakePath also picks by
    // one byte modulo the number of fixtures plus 12, so adding an entry changes what stored
    // inputs do, and beyond 244 entries some choices could not be reached.
    std::vector<Fixture> f;
    // Files that must load.
    f.push_back({"pcm16-stereo", Expect::Accept, pcm16});
    f.push_back({"pcm8-mono-8k", Expect::Accept, SimpleWav(SampleKind::Pcm8, 1, 8000, 800)});
    f.push_back({"float-mono", Expect::Accept, SimpleWav(SampleKind::Float32, 1, 48000, 480)});
    f.push_back({"pcm24-stereo-96k", Expect::Accept, SimpleWav(SampleKind::Pcm24, 2, 96000, 960)});
    // A mono block of 64 samples takes 38 bytes: a 7-byte header that carries two samples, then 62
    // samples of four bits in 31 bytes. The data is eight such blocks.
    f.push_back({"adpcm-mono", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtAdpcm(22050, 1, 64)).Add("data", Filler(38 * 8)).Build()});
    f.push_back({"extensible-float", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtExtensible(44100, 2, 32, 32, 0x3, 3))
                     .Add("data", SineSamples(SampleKind::Float32, 2, 44100, 100)).Build()});
    // The 0 leaves sparseSize unset so that the last value reaches platformMayRefuse. With it a
    // real back end may refuse this file, while over the fake it must still load.
    f.push_back({"xwma", Expect::Accept,
                 WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2))
                     .Add("dpds", testing::SeekPayload({2230, 4460})).Add("data", Filler(4460)).Build(),
                 0, true});
    f.push_back({"smpl-loop", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", someData)
                     .Add("smpl", testing::SmplPayload({{0, 8, 40}})).Build()});
    // The 16-byte record ends the file: nothing may read the 18 bytes of a full header.
    f.push_back({"fmt-16-bytes-at-end", Expect::Accept,
                 WavBuilder().Add("data", someData).Add("fmt ", FmtPcm(44100, 1, 16)).Build()});
    f.push_back({"junk-before-riff", Expect::Accept,
                 WavBuilder().Leading("JUNK", Filler(10)).Add("fmt ", FmtPcm(44100, 1, 16))
                     .Add("data", someData).Build()});
    f.push_back({"smpl-count-huge", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", someData)
                     .Add("smpl", testing::SmplPayload({{0, 8, 40}}, 0xFFFFFFFFu)).Build()});
    f.push_back({"wsmp-header-huge", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", someData)
                     .Add("wsmp", hugeWsmpHeader).Build()});
    // FAudio makes no voice for 64 channels and says so.
    f.push_back({"pcm-64-channels", Expect::Accept, SimpleWav(SampleKind::Pcm8, 64, 8000, 20), 0, true});
    // 200000 Hz is the highest source rate of XAudio2, as 64 is its highest channel count, so this
    // file and the one before sit on the limits. The 65-channel file further down is one step
    // past.
    f.push_back({"pcm-200k", Expect::Accept, SimpleWav(SampleKind::Pcm16, 1, 200000, 400)});

    // Files that must be refused.
    f.push_back({"empty", Expect::Reject, {}});
    // A RIFF header of 12 bytes, a chunk header of 8 and the shortest format record of 16 already
    // need 36 bytes.
    f.push_back({"33-bytes", Expect::Reject, Prefix(pcm16, 33)});
    f.push_back({"form-avi", Expect::Reject,
                 WavBuilder("AVI ").Add("fmt ", FmtPcm(44100, 2, 16)).Add("data", someData).Build()});
    f.push_back({"no-fmt", Expect::Reject, WavBuilder().Add("data", someData).Build()});
    f.push_back({"no-data", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 2, 16)).Add("LIST", Filler(40)).Build()});
    // The 20 bytes behind the empty chunk are there to be ignored; a reader that took them for
    // sound would accept the file.
    f.push_back({"data-size-0", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 2, 16)).Add("data", {}).Trailing(Filler(20)).Build()});
    // The chunk holds 64 samples of two bytes, 128 bytes in all, but claims almost 2 GiB.
    f.push_back({"data-past-end", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 2, 16)).AddSized("data", someData, 0x7FFFFFF0u).Build()});
    f.push_back({"data-size-max", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 2, 16)).AddSized("data", someData, 0xFFFFFFFFu).Build()});
    // Adding the 8 bytes of the chunk header to this size gives exactly 0 in 32 bits, so an end
    // computed that way would seem to lie inside the file. The JUNK chunk of chunk-size-wraps uses
    // the same number.
    f.push_back({"fmt-size-max", Expect::Reject,
                 WavBuilder().AddSized("fmt ", FmtPcm(44100, 2, 16), 0xFFFFFFF8u).Add("data", someData).Build()});
    // Fourteen bytes stop just before the bits per sample, the last field of the 16-byte record.
    f.push_back({"fmt-14-bytes", Expect::Reject,
                 WavBuilder().Add("fmt ", Prefix(FmtPcm(44100, 2, 16), 14)).Add("data", someData).Build()});
    f.push_back({"zero-channels", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(1, 0, 44100, 0, 0, 16)).Add("data", someData).Build()});
    f.push_back({"pcm-12-bit", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(1, 1, 44100, 88200, 2, 12)).Add("data", someData).Build()});
    f.push_back({"rate-0", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(1, 1, 0, 0, 2, 16)).Add("data", someData).Build()});
    f.push_back({"65-channels", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(1, 65, 8000, 8000 * 65, 65, 8)).Add("data", someData).Build()});
    f.push_back({"mp3-tag", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(0x55, 2, 44100, 16000, 1, 0, Filler(12))).Add("data", someData).Build()});
    // With blocks of 256 bytes this is two whole blocks and a last one of 100 bytes. Byte 2 of a
    // mono block header is the step index, which may run from 0 to 88, so filler must not be left
    // there; 88 in the second block tests the upper end.
    Bytes imaData = Filler(512 + 100);
    imaData[2] = 20;
    imaData[256 + 2] = 88;
    imaData[512 + 2] = 0;
    // The two extra bytes are 0x01F9, 505 samples per block: one in the 4-byte header and two in
    // each of the other 252 bytes.
    f.push_back({"ima-adpcm", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtRaw(0x11, 1, 22050, 11100, 256, 4, {0xf9, 0x01})).Add("data", imaData).Build()});
    Bytes imaDamaged = imaData;
    // One past the last step index, in the second block, so that a check of the first block alone
    // would miss it.
    imaDamaged[256 + 2] = 89;
    f.push_back({"ima-adpcm-damaged", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(0x11, 1, 22050, 11100, 256, 4, {0xf9, 0x01})).Add("data", imaDamaged).Build()});
    // A stereo block starts with 8 bytes of header, four for each channel, so 7 bytes hold no
    // sound at all.
    f.push_back({"ima-adpcm-cut", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(0x11, 2, 22050, 22200, 512, 4, {0xf9, 0x01})).Add("data", Filler(7)).Build()});
    // A frame is 2 bytes, so 801 bytes are 400 frames and one byte over, which must not stop the
    // load.
    f.push_back({"mulaw", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtRaw(0x7, 2, 8000, 16000, 2, 8)).Add("data", Filler(801)).Build()});
    f.push_back({"alaw-extensible", Expect::Accept,
                 WavBuilder().Add("fmt ", testing::FmtExtensible(8000, 1, 8, 8, 4, 6)).Add("data", Filler(300)).Build()});
    f.push_back({"float64", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtRaw(3, 2, 44100, 705600, 16, 64)).Add("data", Bytes(16 * 300, 0)).Build()});
    // A stereo block of 64 samples is 14 bytes of header and 62 of samples, 76 in all. Its first
    // two bytes are the predictors of the two channels, set here to 6, the highest index into the
    // usual seven coefficient pairs.
    Bytes adpcmStereo = Filler(76 * 6);
    for (size_t block = 0; block < 6; ++block) adpcmStereo[76 * block] = adpcmStereo[76 * block + 1] = 6;
    // Neither 10 nor 200 is a multiple of the 64 samples in a block, so the loop cannot be
    // expressed in whole blocks and the sound is decoded at load.
    f.push_back({"adpcm-loop-off-blocks", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtAdpcm(22050, 2, 64)).Add("data", adpcmStereo)
                     .Add("smpl", testing::SmplPayload({{0, 10, 200}})).Build()});
    Bytes adpcmDamaged = adpcmStereo;
    // The second channel's predictor in the fourth block becomes 7, one past the table. Only a
    // decoder that looks at each block and both channels finds it.
    adpcmDamaged[76 * 3 + 1] = 7;
    f.push_back({"adpcm-loop-off-blocks-damaged", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtAdpcm(22050, 2, 64)).Add("data", adpcmDamaged)
                     .Add("smpl", testing::SmplPayload({{0, 10, 200}})).Build()});
    f.push_back({"xma2", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtRaw(0x166, 2, 48000, 48000, 4, 16, Filler(34))).Add("data", Filler(2048)).Build()});
    f.push_back({"extensible-adpcm", Expect::Reject,
                 WavBuilder().Add("fmt ", FmtExtensible(44100, 1, 16, 16, 0x4, 2)).Add("data", someData).Build()});
    f.push_back({"adpcm-bad-coefficient", Expect::Reject,
                 WavBuilder().Add("fmt ", badCoefficient).Add("data", Filler(38 * 4)).Build()});
    f.push_back({"xwma-no-seek-table", Expect::Reject,
                 WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", Filler(4460)).Build()});
    // Table entries take 4 bytes each, so 6 bytes are one entry and a half.
    f.push_back({"xwma-seek-6-bytes", Expect::Reject,
                 WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("dpds", Filler(6)).Add("data", Filler(4460)).Build()});

    // Whatever the reader decides, the library must stay sound.
    f.push_back({"riff-size-huge", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("LIST", Filler(30)).RiffSize(0xFFFFFFF0u).Build()});
    f.push_back({"riff-size-huge-with-data", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", someData).RiffSize(0xFFFFFFF0u).Build()});
    f.push_back({"chunk-size-wraps", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).AddSized("JUNK", Filler(8), 0xFFFFFFF8u)
                     .Add("data", someData).Build()});
    // Without a pad byte after the 7 bytes, the "data" header does not stand where a reader that
    // skips to an even offset looks for it.
    f.push_back({"odd-chunk-unpadded", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("LIST", Filler(7)).Add("data", someData).Build()});
    // Seven bytes are one stereo frame of 4 bytes and 3 bytes over.
    f.push_back({"data-odd-bytes-16-bit", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 2, 16)).Add("data", Filler(7)).Trailing(Filler(30)).Build()});
    // Each 32-bit sample has all its bits set, which is a NaN.
    f.push_back({"float-huge-samples", Expect::Either,
                 WavBuilder().Add("fmt ", FmtFloat(44100, 1)).Add("data", Bytes(400, 0xff)).Build()});
    f.push_back({"loop-past-end", Expect::Either,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", someData)
                     .Add("smpl", testing::SmplPayload({{0, 0xFFFFFF00u, 0xFFFFFFFEu}})).Build()});
    // Loop regions that do not fit the audio: 4800 frames, or 75 ADPCM blocks of 64.
    const auto pcmLoop = [&](const char* id, uint32_t a, uint32_t b) {
        // The two numbers mean different things by chunk: "smpl" holds a start and an end, "wsmp"
        // a start and a length. The fixtures that use this helper must load however the region
        // lies, and CheckSoundInfo asks that a reported loop end within the sound.
        WavBuilder w;
        w.Add("fmt ", FmtPcm(48000, 1, 16)).Add("data", SineSamples(SampleKind::Pcm16, 1, 48000, 4800));
        if (std::string(id) == "smpl") w.Add("smpl", testing::SmplPayload({{0, a, b}}));
        else w.Add("wsmp", testing::WsmpPayload({{0, a, b}}));
        return w.Build();
    };
    const auto adpcmLoop = [&](const char* id, uint32_t a, uint32_t b) {
        WavBuilder w;
        // Blocks with predictors in range: a loop off the blocks is decoded at load, and
        // the decoder refuses a damaged block.
        Bytes blocks = Filler(75 * 38, 0x31);
        // Block 2, for example, starts with 45, which becomes predictor 3. The other bytes stay as
        // filler.
        for (size_t block = 0; block < 75; ++block) blocks[38 * block] %= 7;
        w.Add("fmt ", FmtAdpcm(48000, 1, 64)).Add("data", blocks);
        if (std::string(id) == "smpl") w.Add("smpl", testing::SmplPayload({{0, a, b}}));
        else w.Add("wsmp", testing::WsmpPayload({{0, a, b}}));
        return w.Build();
    };
    // The end lies before the start here and in the next file, so a length taken as end minus
    // start would wrap around to a huge number.
    f.push_back({"loop-wrapped", Expect::Accept, pcmLoop("smpl", 100, 50)});
    f.push_back({"loop-wrapped-late", Expect::Accept, pcmLoop("smpl", 4000, 3000)});
    // The end in a "smpl" record is the last frame played, at most 4799 here. Some writers store
    // one past it, and 4800 is that case.
    f.push_back({"loop-exclusive-end", Expect::Accept, pcmLoop("smpl", 2400, 4800)});
    f.push_back({"loop-end-beyond", Expect::Accept, pcmLoop("smpl", 4000, 90000)});
    f.push_back({"loop-start-beyond", Expect::Accept, pcmLoop("smpl", 4800, 4900)});
    f.push_back({"wsmp-length-huge", Expect::Accept, pcmLoop("wsmp", 100, 0xFFFFFFF0u)});
    f.push_back({"wsmp-length-0", Expect::Accept, pcmLoop("wsmp", 100, 0)});
    // Start and length are both at the 32-bit maximum, so their sum wraps as well if it is taken
    // in 32 bits.
    f.push_back({"wsmp-length-max", Expect::Accept, pcmLoop("wsmp", 0xFFFFFFFFu, 0xFFFFFFFFu)});
    f.push_back({"adpcm-loop-wrapped", Expect::Accept, adpcmLoop("smpl", 100, 50)});
    // 1000 falls inside block 15, which covers samples 960 to 1023, and 3333 falls inside block
    // 52.
    f.push_back({"adpcm-loop-unaligned", Expect::Accept, adpcmLoop("smpl", 1000, 3333)});
    f.push_back({"adpcm-loop-end-beyond", Expect::Accept, adpcmLoop("smpl", 4790, 4900)});
    f.push_back({"adpcm-wsmp-length-huge", Expect::Accept, adpcmLoop("wsmp", 100, 0xFFFFFFF0u)});
    // Odd chunks with their pad byte, and an odd 8-bit "data" chunk with its loop after.
    f.push_back({"odd-chunks-padded", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add({"LIST", Filler(7), {}, true})
                     .Add({"iXML", Filler(13), {}, true}).Add("data", someData).Build()});
    // The sound has 801 frames, so the loop's end at 900 also lies past it. The pad byte must be
    // skipped for "smpl" to be found.
    f.push_back({"pcm8-odd-data-then-loop", Expect::Accept,
                 WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8)).Add({"data", Filler(801), {}, true})
                     .Add("smpl", testing::SmplPayload({{0, 100, 900}})).Build()});
    // Refused by its size alone, before any of it is read.
    f.push_back({"4-gib-sparse", Expect::Reject, pcm16, 1ull << 32});
    f.push_back({"data-before-fmt", Expect::Accept,
                 WavBuilder().Add("data", someData).Add("fmt ", FmtPcm(44100, 1, 16))
                     .Add("LIST", Filler(4)).Build()});
#if defined(BRELLOW_XWMA_FIXTURES)
    // Real xWMA encodings, and copies whose packet table does not fit their packets. A
    // platform that plays xWMA takes the damaged packets; one that decodes at load may not.
    auto read = [](const char* name) {
        // A file that cannot be opened gives no bytes; the size test below then leaves these
        // fixtures out instead of failing the run.
        std::FILE* file = std::fopen((std::string(BRELLOW_XWMA_FIXTURES) + "/" + name).c_str(), "rb");
        Bytes bytes;
        if (!file) return bytes;
        // An int holds both EOF and the byte 0xFF; in a char the two could not be told apart, and
        // reading could stop at the first 0xFF.
        for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(file);
        return bytes;
    };
    const Bytes tone = read("tone440_44100_mono_64k.xwma");
    const Bytes undecodable = read("undecodable_44100_mono_64k.xwma");
    // The mono tone: "fmt " (18 bytes) at 20, "dpds" (5 entries) at 46, "data" (5 packets
    // of 436 bytes) at 74.
    if (tone.size() == 74 + 5 * 436 && undecodable.size() > 100) {
        f.push_back({"xwma-tone", Expect::Accept, tone});
        f.push_back({"xwma-undecodable", Expect::Either, undecodable});
        // Entries are 4 bytes from offset 46, so index 4, the last, is at 62, and the "data"
        // header follows at 66.
        auto withEntry = [&](size_t index, uint32_t value) {
            Bytes b = tone;
            testing::SetU32(b, 46 + 4 * index, value);
            return b;
        };
        // The table holds running totals, so an entry lower than the one before it cannot be
        // right.
        f.push_back({"xwma-table-decreasing", Expect::Reject, withEntry(2, 100)});
        f.push_back({"xwma-table-zero", Expect::Reject, withEntry(0, 0)});
        f.push_back({"xwma-table-longer-than-packets", Expect::Either, withEntry(4, 0x7FFFFFFEu)});
        // Both sizes are corrected after the cut, 2179 for the data and 2245 for the RIFF form.
        // The incomplete last packet is then the only thing wrong, and the file is not refused for
        // a bad chunk size.
        Bytes cut = Prefix(tone, tone.size() - 1);
        testing::SetU32(cut, 70, 5 * 436 - 1);  // data size
        testing::SetU32(cut, 4, static_cast<uint32_t>(cut.size() - 8));
        f.push_back({"xwma-data-cut-in-a-packet", Expect::Reject, cut});
        Bytes shortTable = tone;
        // The next chunk header is then read at 62: its id is the fifth entry and its size is the
        // four letters "data" taken as a number.
        testing::SetU32(shortTable, 42, 16);  // dpds of 4 entries, the fifth read as a chunk
        f.push_back({"xwma-table-one-short", Expect::Either, shortTable});
        Bytes packetSize = tone;
        // Packets of 218 bytes turn the 2180 bytes of data into ten packets, while the table still
        // has five entries.
        testing::SetU16(packetSize, 20 + 12, 218);
        f.push_back({"xwma-packet-size-halved", Expect::Reject, packetSize});
    }
#endif
    return f;
}

// The two vectors run in parallel: fixturePaths[i] is the file that holds fixtures[i]. MakePath
// relies on that to pair a path with its expected outcome.
struct Environment {
    std::string dir;
    std::vector<Fixture> fixtures;
    std::vector<std::u16string> fixturePaths;
};

// Stays null until every fixture file is written, then is kept to the end of the process, so that
// Run may hold a reference to it.
Environment* g_env = nullptr;

// The overload with an error code does not throw for a file system error, which matters in a
// function that runs at exit. After an abort it does not run, and the files remain.
void RemoveDirectory() {
    if (!g_env) return;
    std::error_code ignored;
    std::filesystem::remove_all(g_env->dir, ignored);
}

// Each byte becomes one UTF-16 unit, which is right for ASCII only, so the temporary directory's
// path must be ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------
// Reading the input.

class Input {
public:
    // Only the pointer is kept: the bytes must outlive the Input and everything that draws from
    // it.
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    // Past the end this gives 0 and does not fail, so an operation whose operands are cut off
    // still runs to its end. Execute asks Done() only between operations.
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Low byte first, with zeros for bytes that are missing.
    uint64_t U64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Copying the bytes keeps an exact bit pattern, such as a NaN with a payload, and avoids reading
// an integer through a double pointer.
double FromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Values at the edges of what a float can hold and of the levels the library accepts. 16777216 is
// 2 to the 24th, the largest volume XAudio2 takes; 16777217 has no exact float and rounds to it.
const double kLevels[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.25, 2.5, -7.0, 1e300, -1e300,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    FromBits(0x7FF0000000000001ull),  // signalling NaN
    FromBits(0x7FF8DEADBEEF0001ull),  // NaN with a payload
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(), 1e-40 /* a float denormal */, -1e-45,
    3.5e38 /* beyond float */, -3.5e38, 16777216.0, 16777217.0, -16777217.0, 0.9999999999,
    1.0000001, 4294967296.0,
};

// Bytes from 0xE0 up, one in eight, take the next eight bytes as a raw double; the others pick
// from the table. Byte 100 with its 30 entries gives entry 10, -1e300.
double Level(Input& in) {
    const uint8_t s = in.Byte();
    if (s >= 0xE0) return FromBits(in.U64());
    return kLevels[s % (sizeof kLevels / sizeof kLevels[0])];
}

// Counts stay small enough that the tables never strain memory.
uint32_t Count(Input& in) {
    // Reached by bytes from 0xF0 up: 0xF7 is 247, and 247 modulo 8 is 7, so it gives 4096. Other
    // bytes give 0 to 16 slots.
    static const uint32_t kLarge[] = {0, 32, 64, 100, 255, 256, 1000, 4096};
    const uint8_t c = in.Byte();
    if (c >= 0xF0) return kLarge[c % 8];
    return c % 17;
}

// ---------------------------------------------------------------------------------------
// What the library should look like from outside.

struct Model {
    // Set by a successful CreateAudioEngine and cleared by ShutdownLibrary. BrellowEnd leaves it
    // set.
    bool engine = false;
    // Its length is the number of slots, so a slot at or above it does not exist. It must be
    // resized together with refusable.
    std::vector<bool> loaded;     // per slot
    std::vector<bool> refusable;  // per slot: the sound's format may have no decoder
    // The library's own settings: kept across engines, reset by ShutdownLibrary.
    float masterVolume = 1.0f;
    bool paused = false;
};

class Run {
public:
    // `real`: the back end underneath is the platform's own, not the fake, so nothing
    // can be injected or inspected there; the promises to the host still hold.
    Run(const Environment& env, bool real) : env_(env), fake_(FakePlatform::Instance()), real_(real) {}

    std::string Execute(Input& in);

private:
    // Ordinary bytes spread over the existing slots and the two just past them, so with 4 slots
    // they give 0 to 5. Bytes from 0xE0 up take numbers that could overflow an index or a signed
    // conversion.
    uint32_t Slot(Input& in) {
        const uint8_t s = in.Byte();
        const uint32_t n = static_cast<uint32_t>(model_.loaded.size());
        if (s < 0xE0) return s % (n + 2);
        const uint32_t special[] = {UINT32_MAX, 0x7FFFFFFFu, 0x80000000u, n, n + 1, 1u << 16, 1u << 24, 1000};
        return special[s % 8];
    }

    // The condition under which a call on a slot must succeed; outside it, the same call must be
    // refused with a text and a negative code.
    bool SlotUsable(uint32_t slot) const {
        return model_.engine && slot < model_.loaded.size() && model_.loaded[slot];
    }
    // A call on this slot may be refused by a real platform, with its reason.
    bool MayBeRefused(uint32_t slot) const {
        return real_ && SlotUsable(slot) && model_.refusable[slot];
    }

    // An exact-size copy, so a read past the terminator is caught.
    struct Path {
        // Stays null for the null path, while an empty path has a buffer with just its terminator.
        std::unique_ptr<char16_t[]> text;
        Expect expect = Expect::Reject;
        bool refusable = false;
        std::string label;
        const char16_t* get() const { return text.get(); }
    };
    Path MakePath(Input& in);

    // Only the first failure is kept, with the number and name of the operation that ran, since
    // later ones may merely follow from it. Execute stops before the next operation once this is
    // set.
    void Fail(const std::string& what) {
        if (failure_.empty()) failure_ = "op " + std::to_string(op_) + " (" + current_ + "): " + what;
    }

    // After a call: the error text agrees with the outcome.
    void ExpectOutcome(bool shouldSucceed, bool mayBeRefused = false) {
        // Reads the library's last error, so it must run before any further library call that
        // could replace it.
        const char* error = BrellowLastError();
        if (!error) return Fail("BrellowLastError returned null");
        const size_t length = std::strlen(error);
        // Whatever was armed, the code agrees with the text: no text, no code.
        const int32_t code = BrellowLastErrorCode();
        if (length == 0 && code != 0) Fail("no error text, but code " + std::to_string(code));
        if (code > 0) Fail("a positive code " + std::to_string(code));
        // With a platform failure armed, either outcome is allowed, but the agreement of text and
        // code above is still checked.
        if (relaxed_) return;
        if (shouldSucceed && length != 0 && !mayBeRefused) Fail(std::string("valid call failed: ") + error);
        if (!shouldSucceed && length == 0) Fail("invalid call reported success");
        if (!shouldSucceed && code >= 0) Fail("a refused call left code " + std::to_string(code));
    }

    void CreateEngine(uint32_t count);
    void Load(uint32_t slot, const Path& path);
    void LoadFromMemory(uint32_t slot, Input& in);
    // What a load of either kind must have done, given its result.
    void CheckLoad(uint32_t slot, int32_t result, Expect expect, bool refusable,
                   const std::string& label);
    void CheckInstanceState(uint32_t slot);
    void CheckLevelsReachingPlatform();
    void LoadUtf8(uint32_t slot, const Path& path, Input& in);
    void CopyLastError(Input& in);
    void SetMasterVolume(double volume);
    void CheckSoundInfo(uint32_t slot);

    const Environment& env_;
    FakePlatform& fake_;
    const bool real_;
    Model model_;
    std::string failure_;
    // Must be set before the call it names, because Fail copies it into the message.
    std::string current_;
    size_t op_ = 0;
    bool relaxed_ = false;  // a platform failure is armed for this call
    bool armedDeviceInUse_ = false;  // one of the armed failures is a device in use
};

// One byte chooses among the fixtures and twelve special paths. Some choices draw more bytes, so
// callers must draw their operands in a fixed order for an input to replay alike.
Run::Path Run::MakePath(Input& in) {
    const size_t fixtures = env_.fixturePaths.size();
    const uint8_t p = in.Byte();
    const size_t kind = p % (fixtures + 12);
    // A Path starts out as Reject, so the special cases that set no outcome below are those the
    // library must refuse.
    Path path;
    std::u16string text;
    bool null = false;
    if (kind < fixtures) {
        text = env_.fixturePaths[kind];
        path.expect = env_.fixtures[kind].expect;
        path.refusable = env_.fixtures[kind].platformMayRefuse;
        path.label = env_.fixtures[kind].name;
    } else {
        const std::u16string dir = Wide(env_.dir);
        const std::u16string good = env_.fixturePaths[0];
        switch (kind - fixtures) {
        case 0: null = true; path.label = "null"; break;
        case 1: path.label = "empty"; break;
        case 2: text = dir + u"/absent.wav"; path.label = "missing"; break;
        case 3: text = dir; path.label = "directory"; break;
        case 4: text = u"/dev/null"; path.label = "/dev/null"; break;
        case 5: text = good + u'\xD800'; path.label = "lone high surrogate"; break;
        case 6: text = dir + u"/\xDC00x.wav"; path.label = "lone low surrogate"; break;
        // Far longer than the 255 bytes that common file systems allow for one name.
        case 7: text = dir + u"/" + std::u16string(5000, u'a') + u".wav"; path.label = "long name"; break;
        case 8: {
            // Each "/." leads back to the same directory, so the path names a real fixture and is
            // refused for its length alone.
            text = dir;
            while (text.size() < 70000) text += u"/.";
            text += u"/pcm16-stereo.wav";
            path.label = "very long path";
            break;
        }
        case 9: {
            // The path ends at the terminator, whatever follows it.
            text = good;
            // A library that stops at the terminator opens the good fixture; one that somehow saw
            // the rest would look for a file beneath it and fail.
            text.push_back(u'\0');
            text += u"/garbage";
            path.expect = Expect::Accept;
            path.label = "terminator inside";
            break;
        }
        case 10: text = dir + u"/\xD83D\xDE00.wav"; path.label = "astral missing"; break;
        default: {
            // Up to 47 arbitrary units. They may hold a slash, a terminator or even the name of a
            // fixture, so neither outcome can be demanded.
            const size_t n = in.Byte() % 48;
            text = dir + u"/";
            for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(in.Byte() | in.Byte() << 8));
            path.expect = Expect::Either;
            path.label = "fuzzed name";
            break;
        }
        }
    }
    if (!null) {
        path.text.reset(new char16_t[text.size() + 1]);
        std::memcpy(path.text.get(), text.data(), text.size() * sizeof(char16_t));
        path.text[text.size()] = u'\0';
    }
    return path;
}

// Creating an engine must succeed for any count, 0 included, and without an output device, unless
// a platform failure is armed. The model changes only on success.
void Run::CreateEngine(uint32_t count) {
    const size_t enginesBefore = real_ ? 0 : fake_.LiveEngines();
    const int32_t result = CreateAudioEngine(count);
    if (result != 0 && result != 1) return Fail("CreateAudioEngine returned " + std::to_string(result));
    ExpectOutcome(true);
    if (result == 1) {
        if (BrellowLastError()[0] != '\0') Fail("success with an error text");
        model_.engine = true;
        // Resizing keeps the entries below the new count: going from 8 slots to 4, a sound in slot
        // 2 still counts as loaded, while slots 4 to 7 are forgotten.
        model_.loaded.resize(count, false);
        model_.refusable.resize(count, false);
        // Looks for more than one engine, so having none also passes.
        if (!real_ && fake_.LiveEngines() > 1) Fail("the previous engine outlived its replacement");
    } else {
        if (BrellowLastError()[0] == '\0') Fail("CreateAudioEngine failed without an error text");
        // A device in use (88960004) is tried again once the old output is closed; when
        // that fails too, a silent engine is left that goes on trying, with the slots.
        const bool deviceInUse = relaxed_ && armedDeviceInUse_;
        if (deviceInUse && BrellowOutputState() == BRELLOW_OUTPUT_SILENT) {
            if (!real_ && fake_.LiveEngines() != 0) Fail("an engine outlived the closed output");
        } else if (!real_ && fake_.LiveEngines() != enginesBefore) {
            Fail("a failed CreateAudioEngine changed the engines");
        }
    }
}

void Run::Load(uint32_t slot, const Path& path) {
    const int32_t result = CreateSoundEffectInstance(slot, reinterpret_cast<const brellow_char16*>(path.get()));
    CheckLoad(slot, result, path.expect, path.refusable, path.label);
}

// A fixture's bytes, whole or cut short, from a block the library must copy: it is
// scribbled over and freed as soon as the call returns.
void Run::LoadFromMemory(uint32_t slot, Input& in) {
    // Fixture, cut and length are drawn in this order, and the length byte only when the block is
    // to be cut.
    const Fixture& fixture = env_.fixtures[in.Byte() % env_.fixtures.size()];
    auto block = std::make_unique<Bytes>(fixture.bytes);
    // A sparse fixture's bytes are only its start; on disk it is far larger.
    Expect expect = fixture.sparseSize ? Expect::Either : fixture.expect;
    std::string label = std::string(fixture.name) + " in memory";
    if (in.Byte() % 4 == 0) {
        // The byte is a fraction of 256, so the result is shorter than the whole unless that is
        // empty: 1000 bytes with 128 give 500. A prefix may or may not load, hence Either.
        block->resize(block->size() * in.Byte() / 256);
        expect = Expect::Either;
        label += ", cut";
    }
    current_ = "BrellowLoadFromMemory(" + std::to_string(slot) + ", " + label + ")";
    const int32_t result = BrellowLoadFromMemory(slot, block->data(), block->size());
    // If the library kept a pointer to the block, later playback would read these bytes or freed
    // memory, which a memory checker can report.
    std::fill(block->begin(), block->end(), uint8_t{0xA5});
    block.reset();
    CheckLoad(slot, result, expect, fixture.platformMayRefuse, label);
}

void Run::CheckLoad(uint32_t slot, int32_t result, Expect expect, bool refusable,
                    const std::string& label) {
    // A fixture's outcome is demanded only for a slot that exists; elsewhere the load has to fail
    // whatever the file holds.
    const bool slotOk = model_.engine && slot < model_.loaded.size();
    const bool succeeded = result != -1;
    if (succeeded && result != static_cast<int32_t>(slot))
        return Fail("a load returned " + std::to_string(result));
    // This holds even with a platform failure armed: a load that gives -1 leaves a text, and one
    // that succeeds leaves none.
    if (succeeded != (BrellowLastError()[0] == '\0')) Fail("result and error text disagree");
    if (succeeded && !slotOk) Fail("loaded into a slot that does not exist");
    if (!relaxed_ && slotOk) {
        // A real back end may refuse at load what it could never play.
        if (expect == Expect::Accept && !succeeded && !(refusable && real_))
            Fail("refused " + label + ": " + BrellowLastError());
        if (expect == Expect::Reject && succeeded) Fail("accepted " + label);
    }
    // A failed load leaves the model alone, so a sound already in the slot still counts as loaded
    // and later calls on it must go on working.
    if (succeeded) {
        model_.loaded[slot] = true;
        model_.refusable[slot] = refusable;
    }
}

void Run::CheckInstanceState(uint32_t slot) {
    const int32_t state = BrellowInstanceState(slot);
    // Valid results are -1 for no state and 0 to 2; 1 means playing, as the check on the pause
    // shows.
    if (state < -1 || state > 2) return Fail("BrellowInstanceState returned " + std::to_string(state));
    if (state == -1 && BrellowLastError()[0] == '\0') Fail("no state and no error text");
    if (state != -1 && BrellowLastError()[0] != '\0') Fail("a state with an error text");
    // Nothing plays while the library is paused.
    if (state == 1 && model_.paused) Fail("an instance plays during the pause");
    if (!relaxed_ && (state != -1) != SlotUsable(slot))
        Fail("state " + std::to_string(state) + " for a slot that is " +
             (SlotUsable(slot) ? "loaded" : "not loaded"));
}

// The same path in UTF-8; a path with a lone surrogate, and now and then a good one
// with a byte spoiled, is invalid UTF-8 and must be refused.
void Run::LoadUtf8(uint32_t slot, const Path& path, Input& in) {
    std::string text;
    Expect expect = path.expect;
    bool invalid = false;
    const char* data = nullptr;
    if (path.get()) {
        // The conversion fails on a lone surrogate. Three bytes that encode one are added, so that
        // the library itself has to find the fault.
        if (!platform::Utf16ToUtf8(path.get(), text)) {
            text += "\xED\xA0\x80";  // the surrogate as a three-byte form: not UTF-8
            invalid = true;
        }
        const uint8_t b = in.Byte();
        // One byte in eight spoils the text. With b at 16, the byte at position 2 becomes 0xC0. In
        // ASCII text, 0x80 continues nothing, 0xE0 lacks its two followers, and the others occur
        // nowhere in UTF-8.
        if (b % 8 == 0 && !text.empty()) {
            static const char kSpoilers[] = {'\x80', '\xC0', '\xE0', '\xF8', '\xFF'};
            text[(b >> 3) % text.size()] = kSpoilers[b % 5];
            invalid = true;
        }
        // Overrides even a fixture that would load, since the path no longer reaches it.
        if (invalid) expect = Expect::Reject;
        data = text.c_str();
    }
    current_ = "BrellowLoadFileUtf8(" + std::to_string(slot) + ", " + path.label + ")";
    const int32_t result = BrellowLoadFileUtf8(slot, data);
    // Without such a slot the refusal may be about the slot, so the text and code for a bad path
    // are demanded only when the slot exists. The code is the Windows error 1113, no Unicode
    // translation, as an HRESULT.
    const bool slotOk = model_.engine && slot < model_.loaded.size();
    // Checked before the file is looked for, with its own code.
    if (invalid && slotOk && !relaxed_ &&
        (std::strncmp(BrellowLastError(), "Path is not valid UTF-8", 23) != 0 ||
         BrellowLastErrorCode() != static_cast<int32_t>(0x80070459u)))
        Fail(std::string("invalid UTF-8 refused as: ") + BrellowLastError());
    CheckLoad(slot, result, expect, path.refusable, path.label + " as UTF-8");
}

// A copy of the text: always terminated, a prefix cut on a character boundary.
void Run::CopyLastError(Input& in) {
    const std::string text = BrellowLastError();
    // The size is at most 255 times 17, which is 4335. In one case of eight it is 0, and a size of
    // 0 goes with a null buffer.
    const size_t size = in.Byte() % 8 == 0 ? 0 : in.Byte() * 17 % 5000;
    // One byte more than the library is told about: if the last '#' changes, the copy ran over.
    std::vector<char> buffer(size + 1, '#');
    const size_t length = BrellowCopyLastError(size ? buffer.data() : nullptr, size);
    // The returned length is that of the whole text, however little fitted, so that a caller can
    // size a second try.
    if (length != text.size()) return Fail("BrellowCopyLastError gave length " + std::to_string(length));
    if (buffer[size] != '#') return Fail("BrellowCopyLastError wrote past the buffer");
    if (BrellowLastError() != text) return Fail("BrellowCopyLastError changed the text");
    if (size == 0) return;
    const std::string copied(buffer.data());
    // As many characters as the buffer has bytes would leave no place for the terminator.
    if (copied.size() >= size || text.compare(0, copied.size(), copied) != 0)
        return Fail("BrellowCopyLastError copied something else");
    if (copied.size() < text.size() &&
        (static_cast<unsigned char>(text[copied.size()]) & 0xC0) == 0x80)
        Fail("BrellowCopyLastError cut inside a character");
    // A character takes at most 4 bytes, so stopping on a boundary wastes at most 3, and the
    // terminator takes one more. With 100 bytes, at least 96 must be used.
    if (copied.size() < text.size() && copied.size() + 4 < size)
        Fail("BrellowCopyLastError left room unused");
}

void Run::SetMasterVolume(double volume) {
    BrellowSetMasterVolume(volume);
    // The outcome is taken first because, with a failure armed, a refused call must leave the old
    // volume in place.
    const bool ok = BrellowLastError()[0] == '\0';
    ExpectOutcome(true);
    // A NaN is a valid call that changes nothing. Other values are clamped and stored as a float,
    // so 1e300 becomes 16777216.
    if (ok && !std::isnan(volume))
        model_.masterVolume = static_cast<float>(std::clamp(volume, -16777216.0, 16777216.0));
    // The comparison is exact: both sides are the same float widened to double, so a tolerance
    // would only hide a difference.
    const double now = BrellowGetMasterVolume();
    if (now != static_cast<double>(model_.masterVolume))
        Fail("master volume " + std::to_string(now) + ", wanted " + std::to_string(model_.masterVolume));
}

void Run::CheckSoundInfo(uint32_t slot) {
    BrellowSoundInfoData info = {};
    // The size field must be filled in before the call, and the library must leave it as it was.
    info.size = sizeof(info);
    const int32_t result = BrellowSoundInfo(slot, &info);
    ExpectOutcome(SlotUsable(slot));
    if (result != -1 && result != static_cast<int32_t>(slot))
        return Fail("BrellowSoundInfo returned " + std::to_string(result));
    if (result == -1) return;
    if (info.size != sizeof(info) || info.channels == 0 || info.sampleRate == 0)
        return Fail("sound info without channels or rate");
    // Added in 64 bits, because a start near the top of 32 bits plus a length could wrap and seem
    // to fit.
    if (uint64_t{info.loopStart} + info.loopLength > info.frames)
        Fail("a loop region past the sound's end");
    // Dividing is possible because a rate of 0 has returned above.
    if (std::fabs(info.seconds - double(info.frames) / info.sampleRate) > 1e-9)
        Fail("sound info seconds do not match its frames");
}

// Whatever the host passed, the platform sees levels inside its documented ranges
// (NaN passes through as "unchanged").
void Run::CheckLevelsReachingPlatform() {
    testing::LogFilter filter;
    filter.ops = {"SetVolume", "SetFrequencyRatio", "SetOutputMatrix"};
    filter.callbacks = false;
    // Runs once over the fake's log when the sequence is over. The ratio's bounds of 0.5 and 2 are
    // one octave down and up, and a matrix gain lies between -1 and 1.
    for (const testing::FakeCall& call : fake_.Calls(filter)) {
        if (call.op == "SetVolume" && !std::isnan(call.value) && std::fabs(call.value) > 16777216.0f)
            return Fail("volume " + std::to_string(call.value) + " reached the platform");
        if (call.op == "SetFrequencyRatio" && !std::isnan(call.value) &&
            (call.value < 0.5f || call.value > 2.0f))
            return Fail("frequency ratio " + std::to_string(call.value) + " reached the platform");
        if (call.op == "SetOutputMatrix")
            for (float gain : call.matrix)
                if (!std::isnan(gain) && !(std::fabs(gain) <= 1.0f))
                    return Fail("matrix gain " + std::to_string(gain) + " reached the platform");
    }
}

// Plays one whole input and returns the first failure, or an empty string. It must end with the
// shutdown below, since the leak check counts on nothing being left.
std::string Run::Execute(Input& in) {
    // The first byte sets how the fake delivers: bit 4 turns automatic delivery off, bits 0 and 1
    // pick the period, bits 2 and 3 the age. 0x06 gives 500 and 200 microseconds.
    const uint8_t config = in.Byte();
    if (!real_ && !(config & 0x10)) {
        static const int kPeriods[] = {100, 200, 500, 1000};
        static const int kAges[] = {0, 200, 1000, 5000};
        fake_.StartAutoDelivery(std::chrono::microseconds(kPeriods[config & 3]),
                                std::chrono::microseconds(kAges[(config >> 2) & 3]));
    }

    static const char* const kFailOps[] = {
        "CreateSourceVoice", "SubmitSourceBuffer", "Start", "Stop", "SetVolume",
        "SetFrequencyRatio", "SetOutputMatrix", "SetSourceSampleRate", "CreateMasteringVoice",
        "XAudio2CreateWithVersionInfo", "XAudio2Create", "FlushSourceBuffers", "ExitLoop",
        "RegisterForCallbacks", "StartEngine", "GetChannelMask", "X3DAudioInitialize", "LoadEntryPoints"};
    static const HRESULT kFailResults[] = {E_FAIL, E_OUTOFMEMORY, E_INVALIDARG,
                                           static_cast<HRESULT>(0x88960001u),
                                           static_cast<HRESULT>(0x88960004u)};

    // Each pass takes at least one byte, so the loop ends with the input.
    while (!in.Done() && failure_.empty()) {
        ++op_;
        // The numbers are the format of stored inputs: moving a case or changing the 28 gives them
        // another meaning. 19 has no case of its own and falls to the default, a delivery.
        const uint8_t op = in.Byte() % 28;
        bool armed = false;
        switch (op) {
        case 0: {
            const uint32_t count = Count(in);
            current_ = "CreateAudioEngine(" + std::to_string(count) + ")";
            CreateEngine(count);
            break;
        }
        case 1: {
            const uint32_t slot = Slot(in);
            const Path path = MakePath(in);
            current_ = "CreateSoundEffectInstance(" + std::to_string(slot) + ", " + path.label + ")";
            Load(slot, path);
            break;
        }
        case 2: {
            const uint32_t slot = Slot(in);
            // Separate declarators are evaluated from left to right. Drawn as arguments of the
            // call, the three levels could come in any order, and an input might replay
            // differently.
            const double v = Level(in), p = Level(in), n = Level(in);
            current_ = "SoundEffectPlayVolPtchPan(" + std::to_string(slot) + ")";
            SoundEffectPlayVolPtchPan(slot, v, p, n);
            ExpectOutcome(SlotUsable(slot), MayBeRefused(slot));
            break;
        }
        // Any level is valid, NaN and infinity included: whether the call must succeed depends on
        // the slot alone.
        case 3: case 4: case 5: {
            const uint32_t slot = Slot(in);
            const double level = Level(in);
            current_ = "SoundEffectInstanceSetLevel(" + std::to_string(slot) + ")";
            if (op == 3) SoundEffectInstanceSetVolume(slot, level);
            else if (op == 4) SoundEffectInstanceSetPitch(slot, level);
            else SoundEffectInstanceSetPan(slot, level);
            ExpectOutcome(SlotUsable(slot), MayBeRefused(slot));
            break;
        }
        case 6: case 7: case 8: case 9: {
            const uint32_t slot = Slot(in);
            current_ = "SoundEffectInstanceControl" + std::to_string(op) + "(" + std::to_string(slot) + ")";
            if (op == 6) SoundEffectInstancePlay(slot);
            else if (op == 7) SoundEffectInstancePause(slot);
            else if (op == 8) SoundEffectInstanceResume(slot);
            else SoundEffectInstanceStop(slot);
            ExpectOutcome(SlotUsable(slot), MayBeRefused(slot));
            break;
        }
        case 10:
            current_ = "BrellowEnd";
            // Must succeed without an engine too. The model stays as it is, so loaded slots have
            // to remain usable afterwards.
            BrellowEnd();
            ExpectOutcome(true);
            break;
        case 11: {
            current_ = "BrellowLastError";
            const char* error = BrellowLastError();
            if (!error) Fail("BrellowLastError returned null");
            else if (std::strlen(error) >= 4096) Fail("error text without end");
            break;
        }
        case 12:
            current_ = "ShutdownLibrary";
            api::ShutdownLibrary(false);
            // Back to the defaults: no engine, no slots, volume 1 and not paused, which
            // SetMasterVolume and CheckInstanceState will hold the library to.
            model_ = Model{};
            if (real_) break;
            if (fake_.LiveEngines() != 0) Fail("an engine outlived the reset");
            if (!fake_.LiveSourceVoices().empty()) Fail("a voice outlived the reset");
            break;
        case 13:
            current_ = "wait";
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (in.Byte() % 32)));
            break;
        case 14: {
            const char* what = kFailOps[in.Byte() % (sizeof kFailOps / sizeof kFailOps[0])];
            const HRESULT hr = kFailResults[in.Byte() % (sizeof kFailResults / sizeof kFailResults[0])];
            const int skip = in.Byte() % 3;
            current_ = std::string("fail ") + what;
            if (real_) break;
            fake_.FailNext(what, hr, skip);
            // Added with "or" because several failures can be armed before the next library call
            // uses them up.
            armedDeviceInUse_ |= hr == static_cast<HRESULT>(0x88960004u);
            armed = true;
            break;
        }
        case 15:
            // The next engine finds no output device and runs silent: still a success.
            current_ = "no device";
            if (real_) break;
            // armed stays false here on purpose, so the next CreateAudioEngine is still held to
            // success.
            fake_.FailNext("CreateMasteringVoice", platform::kNoDevice);
            break;
        case 16: {
            static const UINT32 kChannels[] = {1, 2, 4, 6, 8};
            static const UINT32 kMasks[] = {0x4, 0x3, 0x33, 0x3F, 0xFF};
            static const UINT32 kRates[] = {22050, 44100, 48000, 96000};
            const uint8_t b = in.Byte();
            current_ = "output";
            if (real_) break;
            // One index picks channels and mask together, as a mask must have one bit per channel.
            // For 0x21, 33 modulo 5 gives 6 channels with mask 0x3F, and the upper half gives
            // 48000 Hz.
            fake_.SetOutput(kChannels[b % 5], kMasks[b % 5], kRates[(b >> 4) % 4]);
            break;
        }
        case 17: {
            const uint32_t slot = Slot(in);
            current_ = "BrellowInstanceState(" + std::to_string(slot) + ")";
            CheckInstanceState(slot);
            break;
        }
        case 18:
            LoadFromMemory(Slot(in), in);
            break;
        case 20: {
            const uint32_t slot = Slot(in);
            const Path path = MakePath(in);
            LoadUtf8(slot, path, in);
            break;
        }
        case 21:
            current_ = "BrellowCopyLastError";
            CopyLastError(in);
            break;
        case 22: {
            const double level = Level(in);
            current_ = "BrellowSetMasterVolume(" + std::to_string(level) + ")";
            SetMasterVolume(level);
            break;
        }
        case 23:
        case 24:
            current_ = op == 23 ? "BrellowPauseAll" : "BrellowResumeAll";
            if (op == 23) BrellowPauseAll();
            else BrellowResumeAll();
            // Pausing and resuming need no engine: the setting outlives engines and applies to the
            // next one.
            ExpectOutcome(true);
            // A resume refused by the platform still ends the pause.
            model_.paused = op == 23;
            break;
        case 25:
        case 26: {
            // UINT32_MAX stands for the one-shots of every slot, so it needs only an engine. Slot
            // can draw that number as well, and the same rule then applies.
            const uint32_t slot = op == 25 ? Slot(in) : UINT32_MAX;
            current_ = "BrellowStopOneShots(" + std::to_string(slot) + ")";
            BrellowStopOneShots(slot);
            ExpectOutcome(slot == UINT32_MAX ? model_.engine : SlotUsable(slot), MayBeRefused(slot));
            break;
        }
        case 27: {
            const uint32_t slot = Slot(in);
            current_ = "BrellowSoundInfo(" + std::to_string(slot) + ")";
            CheckSoundInfo(slot);
            break;
        }
        default: {
            current_ = "deliver";
            const uint8_t b = in.Byte();
            if (real_) {
                // The real audio thread delivers on its own: give it a moment instead.
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (b % 16)));
            } else if (b % 3 == 0) fake_.DeliverFlushed();
            else if (b % 3 == 1) fake_.EndAllBuffers();
            else {
                // The list can be empty, and the test guards the modulo as well as the call.
                const auto voices = fake_.LiveSourceVoices();
                if (!voices.empty()) fake_.EndCurrentBuffer(voices[b % voices.size()]);
            }
            break;
        }
        }
        // An armed platform failure relaxes exactly one library call, then goes.
        if (armed) {
            // Set after the arming operation itself, so it takes effect from the next one.
            relaxed_ = true;
        } else if ((op <= 10 || op == 17 || op == 18 || op >= 20) && relaxed_) {
            // Reached after an operation that calls the exported functions. Waiting, delivering,
            // reading the error text or ShutdownLibrary in between leaves the failure armed.
            relaxed_ = false;
            armedDeviceInUse_ = false;
            fake_.ClearFailures();
        }
    }

    current_ = "teardown";
    // Comes before the leak check, since what is still alive after the shutdown is what counts as
    // a leak.
    api::ShutdownLibrary(false);
    if (real_) return failure_;
    // Delivery stops before the log is read, so that the checks below see a finished record. What
    // they find carries the label "teardown" and the last operation's number.
    fake_.StopAutoDelivery();
    CheckLevelsReachingPlatform();
    for (const std::string& m : fake_.Misuse()) Fail("platform misuse: " + m);
    for (const std::string& l : fake_.Leaks()) Fail("platform leak: " + l);
    return failure_;
}

}  // namespace

void SetUpExportDriver() {
    // Both entry points call this for each input; only the first call does the work.
    if (g_env) return;
    auto* env = new Environment;
    // TMPDIR decides where, so that a run that crashes leaves its files somewhere known.
    std::string pattern = (std::filesystem::temp_directory_path() / "brellow-fuzz-exports-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the string holds the real name only after this call.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    env->dir = pattern;
    env->fixtures = MakeFixtures();
    for (const Fixture& fixture : env->fixtures) {
        const std::string path = env->dir + "/" + fixture.name + ".wav";
        // resize_file returns nothing, so the comma expression below yields the error code, which
        // is true when the resize failed.
        std::error_code error;
        if (!testing::WriteFile(path, fixture.bytes) ||
            (fixture.sparseSize && (std::filesystem::resize_file(path, fixture.sparseSize, error), error))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::abort();
        }
        env->fixturePaths.push_back(Wide(path));
    }
    // Published only when complete, and before the handler that reads it is registered.
    g_env = env;
    std::atexit(RemoveDirectory);
}

std::string RunExportSequence(const uint8_t* data, size_t size) {
    SetUpExportDriver();
    FakePlatform& fake = FakePlatform::Instance();
    FakeOptions options;
    options.failOnMisuse = false;  // checked here, per input
    options.failOnLeaks = false;
    // The library lets go of the previous input's engine and voices before the fake is reset
    // beneath it; in the other order it would release objects the fake no longer knows.
    api::ShutdownLibrary(false);
    fake.Reset(options);
    // Forgets the entry points found by the last input, so that each starts from load.
    platform::testing::SetEntryPointLoader(&FakePlatform::Loader);
    platform::testing::SetBackendDecodesWma(1);  // the fake plays xWMA, as XAudio2 does
    // A reopening of the output is waited for, so that its calls come in the call that
    // made it, whatever the machine's speed.
    api::testing::SetRecoveryWait(std::chrono::seconds(10));
    DirectX::testing::WatchStartingOutputs(false);  // the fake runs passes only on cue
    Input in(data, size);
    Run run(*g_env, false);
    return run.Execute(in);
}

// Puts back each hook that RunExportSequence sets, so both can be used in turn in one process. As
// nothing can be injected or inspected here, only the library's own answers are checked.
std::string RunExportSequenceOnBackEnd(const uint8_t* data, size_t size) {
    SetUpExportDriver();
    api::ShutdownLibrary(false);
    platform::testing::SetEntryPointLoader(nullptr);
    platform::testing::SetBackendDecodesWma(-1);
    api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    DirectX::testing::WatchStartingOutputs(true);
    Input in(data, size);
    Run run(*g_env, true);
    return run.Execute(in);
}

}  // namespace brellow::fuzzing
