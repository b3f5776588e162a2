// What BrellowLastError() says for every way a load can fail: the HRESULT and the file
// (or the block), then what it means and what to do. Each file case is also loaded
// from memory, where the same bytes must give the same reason.
#include "api_fixture.h"

#include "sound/load_errors.h"
#include "wave/wav_file.h"
#include "wave/wave_format.h"

#include <cstring>
#include <filesystem>
#include <set>

namespace brellow::testing {
namespace {

// 50 mono frames of 16 bits, 100 bytes in all. The `Truncated` row relies on that size.
Bytes Samples() { return SineSamples(SampleKind::Pcm16, 1, 44100, 50); }

// The data chunk is sound, so what is wrong with such a file is its format record or its RIFF
// form.
Bytes WithFmt(const Bytes& fmt, const std::string& form = "WAVE") {
    return WavBuilder(form).Add("fmt ", fmt).Add("data", Samples()).Build();
}

// A base record with `tag`, consistent enough that only the tag is at fault.
Bytes TagFmt(uint16_t tag, uint16_t bits = 8, Bytes extra = {}) {
    // The arguments after the tag are channels, sample rate, bytes per second, block size, bits
    // per sample and the extension bytes.
    return FmtRaw(tag, 1, 8000, 8000, 1, bits, extra);
}

// Takes a copy, so the caller's bytes stay whole. It serves both to cut a finished file and to
// shorten a bare format record, as `ImaShortRecord` does.
Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

struct TextCase {
    const char* name;
    Bytes contents;
    // Codes of the form 8007xxxx wrap a Win32 error in their low 16 bits: 80070026 is 0x26, or 38,
    // the end-of-file error, and 80070032 is 50, not supported. 80004005 is the general E_FAIL, so
    // there the reason text carries all the detail.
    const char* code;    // the HRESULT as printed
    // The verb does not follow from the code: 80070026 comes with "load" when the data chunk is
    // cut, and with the other verb when IMA ADPCM data is too short to decode.
    const char* verb;    // "load" or "intialize"
    std::string reason;  // everything after "...": "
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// A function rather than a constant table, because several files have to be built and then patched
// before the rows can use them. Apart from the plain filler files, a row starts from a well-formed
// file or record and breaks one thing, so the expected reason names that fault and not an earlier
// one.
std::vector<TextCase> TextCases() {
    const Bytes samples = Samples();
    const Bytes pcm = FmtPcm(44100, 1, 16);
    // The header claims 1000 bytes while only the 100 bytes of samples follow, hence the "900 more
    // bytes" in the reason.
    Bytes truncated = WavBuilder().Add("fmt ", pcm).AddSized("data", samples, 1000).Build();
    Bytes adpcm3 = FmtAdpcm(22050, 2);
    // Only the channel count is patched. The rest of the record still describes stereo, yet the
    // reason must speak of the 3 channels.
    SetU16(adpcm3, fmt_offset::kChannels, 3);
    Bytes adpcmCoef = FmtAdpcm(22050, 1);
    SetU16(adpcmCoef, fmt_offset::kCoefficients, 300);
    Bytes badGuid = FmtExtensible(44100, 2, 16, 16, 3, 1);
    // The first bytes of the sub-format GUID carry the format tag and the rest is a fixed tail.
    // Byte 10 lies in the tail, so the tag still reads as PCM but the GUID is no longer a standard
    // one.
    badGuid[fmt_offset::kSubFormat + 10] ^= 0xFF;
    const Bytes noFmt = WavBuilder().Add("data", samples).Build();
    const Bytes noData = WavBuilder().Add("fmt ", pcm).Build();
    const Bytes emptyData = WavBuilder().Add("fmt ", pcm).Add("data", {}).Build();
    // The RIFF header takes 12 bytes and the chunk header 8, so the 18-byte record runs from 20 to
    // 38. Cutting at 35 leaves it 3 bytes short, and 35 is still above the 34-byte minimum that
    // would be reported first.
    const Bytes cutHeader = Cut(WithFmt(FmtPcm(44100, 1, 16, true)), 35);
    Bytes text;
    const std::string words = "This is a README, not a sound.\n";
    text.assign(words.begin(), words.end());
    // The sentence is 31 bytes long, which alone would be refused as too short. Twice it makes 62,
    // enough for the content to be looked at.
    text.insert(text.end(), words.begin(), words.end());
    Bytes ogg = text;
    // Only the first four bytes change and the rest stays readable text, so the Ogg signature has
    // to be recognised before the bytes are judged to be text.
    std::memcpy(ogg.data(), "OggS", 4);

    const std::string convert = ": convert it to PCM or MS-ADPCM";
    // The IMA ADPCM extension is the samples per block, low byte first: F9 01 is 505, which fits a
    // 256-byte mono block, (256 - 4) * 2 + 1, while 00 01 is 256 and does not. In
    // `ImaDamagedBlock`, byte 256 + 2 is the step index of the second block; it may be at most 88,
    // so 89 is refused, and blocks are counted from 0. In `BlockAlign` the byte rate is right,
    // 44100 * 4, and only the block size of 2 should be 4. Masks count speakers by set bits: 0x7
    // names 3.
    return {
        {"TooShort", Bytes(20, 0), "80004005", "load", "it is 20 bytes long; a WAV file has at least 34"},
        {"Text", text, "80004005", "load", "it is text, not a WAV file"},
        {"Ogg", ogg, "80004005", "load", "it is an Ogg file, not a WAV file: convert it to a PCM WAV file"},
        {"Binary", Bytes(64, 0), "80004005", "load", "it is not a WAV file (it has no RIFF header)"},
        {"AviForm", WithFmt(pcm, "AVI "), "80004005", "load",
         "it is a RIFF file of form 'AVI ', not a WAV file (form 'WAVE' or 'XWMA')"},
        {"NoFmt", noFmt, "80004005", "load", "it has no 'fmt ' chunk, so its audio format is unknown"},
        {"TinyFmt", WithFmt(Bytes(14, 1)), "80004005", "load",
         "its 'fmt ' chunk is 14 bytes; a format needs at least 16"},
        {"Truncated", truncated, "80070026", "load",
         "the file is cut short: its 'data' chunk needs 900 more bytes than the file has"},
        {"CutInsideFmt", cutHeader, "80070026", "load",
         "the file is cut short: its 'fmt ' chunk needs 3 more bytes than the file has"},
        {"NoData", noData, "8007000D", "load", "it has no 'data' chunk: there is no audio in it"},
        {"EmptyData", emptyData, "8007000D", "load", "its 'data' chunk is empty: there is no audio in it"},
        // The formats people meet most, named.
        // Decoded at load: what the decoder cannot take.
        {"ImaThreeBit", WithFmt(FmtRaw(0x11, 1, 8000, 4000, 256, 3, {0xF9, 0x01})), "80070057",
         "intialize", "3-bit IMA ADPCM is not supported, only 4-bit: convert it to PCM"},
        {"ImaBadBlockSize", WithFmt(TagFmt(0x11, 4, {0xF9, 0x01})), "80070057", "intialize",
         "its IMA ADPCM block size (1) does not fit 1 channels: the header is damaged"},
        {"ImaSamplesPerBlockMismatch", WithFmt(FmtRaw(0x11, 1, 8000, 4000, 256, 4, {0x00, 0x01})),
         "80070057", "intialize",
         "its IMA ADPCM block layout (256 samples in blocks of 256 bytes) is inconsistent: the "
         "header is damaged"},
        {"ImaCutShort",
         WavBuilder().Add("fmt ", FmtRaw(0x11, 2, 8000, 8000, 512, 4, {0xF9, 0x01}))
             .Add("data", Bytes(7, 0)).Build(),
         "80070026", "intialize",
         "the file is cut short: its IMA ADPCM data does not hold one whole frame or block header"},
        {"ImaDamagedBlock",
         WavBuilder().Add("fmt ", FmtRaw(0x11, 1, 8000, 4000, 256, 4, {0xF9, 0x01}))
             .Add("data", [] { Bytes b(512, 0); b[256 + 2] = 89; return b; }()).Build(),
         "8007000D", "intialize",
         "its IMA ADPCM data is damaged: block 1 has a header value out of range"},
        {"MuLawSixteenBits", WithFmt(FmtRaw(0x7, 1, 8000, 16000, 2, 16)), "80070057", "intialize",
         "mu-law with 16 bits per sample is not supported (it has 8): the header is damaged"},
        {"ALawBlockSize", WithFmt(FmtRaw(0x6, 2, 8000, 16000, 1, 8)), "80070057", "intialize",
         "its A-law block size (1) does not match 2 channels: the header is damaged"},
        {"Gsm", WithFmt(TagFmt(0x31, 0, {0x40, 0x01})), "80070032", "load",
         "GSM 6.10 (format tag 0x0031) is not supported" + convert},
        {"Mpeg", WithFmt(TagFmt(0x50, 0)), "80070032", "load", "MPEG audio (format tag 0x0050) is not supported" + convert},
        {"Mp3", WithFmt(TagFmt(0x55, 0, Bytes(12, 0))), "80070032", "load",
         "MPEG layer 3 (MP3) (format tag 0x0055) is not supported" + convert},
        {"UnnamedTag", WithFmt(TagFmt(0x1234)), "80070032", "load", "format tag 0x1234 is not supported" + convert},
        // mu-law written without cbSize is refused for its size first; it is still mu-law.
        {"ImaShortRecord", WithFmt(Cut(FmtRaw(0x11, 1, 8000, 4000, 256, 4), 16)), "80004005", "load",
         "its 'fmt ' chunk (16 bytes) is too short for its format, IMA ADPCM (format tag "
         "0x0011): the header is damaged"},
        {"ExtensibleUnknownGuid", WithFmt(badGuid), "80070032", "load",
         "its extensible format names a sub-format that is not a standard format tag, which is not "
         "supported" + convert},
        {"ExtensibleMuLawMask", WithFmt(FmtExtensible(8000, 1, 8, 8, 3, 7)), "80070057", "intialize",
         "its channel mask names 2 speakers for 1 channels: the header is damaged"},
        // Readable, but not something a voice may be given.
        {"Float64BlockSize", WithFmt(FmtRaw(3, 2, 44100, 352800, 8, 64)), "80070057", "intialize",
         "its 64-bit float block size (8) does not match 2 channels: the header is damaged"},
        {"TwelveBitPcm", WithFmt(FmtRaw(1, 1, 44100, 88200, 2, 12)), "80070057", "intialize",
         "12-bit PCM is not supported: convert it to 16-bit PCM"},
        {"NoChannels", WithFmt(FmtRaw(1, 0, 44100, 0, 0, 16)), "80070057", "intialize",
         "its format has no channels: the header is damaged"},
        {"LowRate", WithFmt(FmtPcm(500, 1, 16)), "80070057", "intialize",
         "its sample rate of 500 Hz is outside the 1000 to 200000 Hz that can be played: resample it"},
        {"BlockAlign", WithFmt(FmtRaw(1, 2, 44100, 176400, 2, 16)), "80070057", "intialize",
         "its block size (2) or byte rate (176400) does not match 2 channels of 16-bit samples at "
         "44100 Hz: the header is damaged"},
        {"AdpcmThreeChannels", WithFmt(adpcm3), "80070057", "intialize",
         "MS-ADPCM with 3 channels is not supported: only mono and stereo are; convert it to PCM"},
        {"AdpcmCoefficients", WithFmt(adpcmCoef), "80070057", "intialize",
         "MS-ADPCM with non-standard coefficients is not supported: convert it to PCM"},
        {"ChannelMask", WithFmt(FmtExtensible(44100, 2, 16, 16, 0x7, 1)), "80070057", "intialize",
         "its channel mask names 3 speakers for 2 channels: the header is damaged"},
        {"XwmaWithoutPacketTable", WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", samples).Build(),
         "80004005", "intialize",
         "it is xWMA without a packet table ('dpds' chunk), so it cannot be played: encode it again with one"},
    };
}

class LoadErrorText : public ApiTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LoadErrorText, FromAFileAndFromMemory) {
    const TextCase& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    TempFile file(c.contents);
    EXPECT_EQ(Load(0, file), -1);
    // The whole message is compared, so a change to any wording in the library needs the same
    // change in the table.
    EXPECT_EQ(LastError(), std::string("SoundEffect failed (") + c.code + ") to " + c.verb +
                               " from .wav file \"" + file.path() + "\": " + c.reason);
    // A host takes the file name up to the last double quote: the meaning holds none.
    const std::string text = LastError();
    // Takes what lies between the first and the last double quote. A double quote inside a reason
    // would move the end past the path, which is why the reasons put chunk names in single quotes.
    // This has to run before the load from memory, which replaces the last error.
    EXPECT_EQ(text.substr(text.find('"') + 1, text.rfind('"') - text.find('"') - 1), file.path());
    // The same bytes and the same slot, which the failed file load has left usable. Only the
    // origin changes in the message: the size in bytes stands where the path was.
    EXPECT_EQ(BrellowLoadFromMemory(0, c.contents.data(), c.contents.size()), -1);
    EXPECT_EQ(LastError(), std::string("SoundEffect failed (") + c.code + ") to " + c.verb +
                               " from memory (" + std::to_string(c.contents.size()) +
                               " bytes): " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(Api, LoadErrorText, ::testing::ValuesIn(TextCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures only a path can have.
TEST_F(ApiTest, LoadErrorTextForPaths) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // A folder with a .wav name, so nothing in the path itself shows that it is not a file.
    const std::string dir = TestTempDir() + "/a-folder.wav";
    std::filesystem::create_directories(dir);
    struct Row {
        const char* name;
        std::string path;
        std::string text;
    };
    const Row rows[] = {
        {"Missing", TestTempDir() + "/missing.wav", "(80070002) to load from .wav file \"" +
             TestTempDir() + "/missing.wav\": the file does not exist"},
        {"MissingFolder", TestTempDir() + "/no-such-folder/x.wav",
         "(80070003) to load from .wav file \"" + TestTempDir() +
             "/no-such-folder/x.wav\": the path is empty, or a folder on it does not exist"},
        {"Empty", "", "(80070003) to load from .wav file \"\": the path is empty, or a folder on it does not exist"},
        {"Folder", dir, "(80070005) to load from .wav file \"" + dir +
             "\": access is denied: the path is a folder, or this user may not read the file"},
    };
    for (const Row& r : rows) {
        // Held in a variable because the pointer from `c_str()` must stay valid during the call.
        const PathString path = ToPathString(r.path);
        EXPECT_EQ(CreateSoundEffectInstance(0, path.c_str()), -1) << r.name;
        EXPECT_EQ(LastError(), "SoundEffect failed " + r.text) << r.name;
    }
    // A null path is told apart from an empty one: it gives 80070057 and prints as "(null)", while
    // the empty string gives 80070003 and prints as nothing between the quotes.
    EXPECT_EQ(CreateSoundEffectInstance(0, nullptr), -1);
    EXPECT_EQ(LastError(), "SoundEffect failed (80070057) to load from .wav file \"(null)\": no file "
                           "name was given (a null path)");
#if !defined(_WIN32)  // there a lone surrogate is a legal file name
    // 0xD800 opens a surrogate pair, but a full stop follows instead of the second half, so the
    // path cannot be converted to UTF-8. The message therefore shows a fixed phrase in place of
    // the path. The closing 0 is the terminator, which a braced list does not add.
    const char16_t lone[] = {u'x', 0xD800, u'.', u'w', 0};
    EXPECT_EQ(CreateSoundEffectInstance(0, reinterpret_cast<const brellow_char16*>(lone)), -1);
    EXPECT_NE(LastError().find("(80070057) to load from .wav file \"(invalid UTF-16 path)\": the path is "
                               "not valid UTF-16 (it has a lone surrogate)"),
              std::string::npos)
        << LastError();
#endif
    // The checks since the folder was made are all EXPECTs, which do not leave the test, so this
    // cleanup runs even when a row fails. An ASSERT among them would skip it.
    std::filesystem::remove_all(dir);
}

// The size is refused before anything is read; the text gives the size all the same.
TEST_F(ApiTest, LoadErrorTextForAFileTooShortToRead) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // 33 is the last size below the 34-byte minimum, and 0 checks that an empty file is described
    // like any other short one.
    for (size_t size : {0u, 1u, 33u}) {
        TempFile file(Bytes(size, 'R'));
        EXPECT_EQ(Load(0, file), -1);
        EXPECT_EQ(LastError(), "SoundEffect failed (80004005) to load from .wav file \"" + file.path() +
                                   "\": it is " + std::to_string(size) +
                                   " bytes long; a WAV file has at least 34");
    }
    // Sparse: nothing is written, and nothing is read.
    TempFile huge(Bytes(1, 'R'));
    // One byte past 4 GiB, 4294967297. Held in 32 bits this size would wrap to 1 and the file
    // would be called 1 byte long, so the check proves that the full size is kept. The shift needs
    // the 64-bit operand, since shifting a 32-bit one by 32 is undefined.
    std::filesystem::resize_file(huge.path(), (uint64_t{1} << 32) + 1);
    EXPECT_EQ(Load(0, huge), -1);
    EXPECT_EQ(LastError(), "SoundEffect failed (80004005) to load from .wav file \"" + huge.path() +
                               "\": the file is 4294967297 bytes; files of 4 GiB or more are not read");
}

// A slot or engine problem says what to do about it.
TEST_F(ApiTest, SlotErrorsSayWhatToDo) {
    // The three calls run in the order in which the conditions are met: no engine, then an engine
    // but an index beyond its 2 slots, then a valid index with nothing loaded. Play returns
    // nothing here, so the last error is what tells them apart.
    SoundEffectInstancePlay(0);
    EXPECT_EQ(LastError(), "No audio engine: call CreateAudioEngine first");
    ASSERT_EQ(CreateAudioEngine(2), 1);
    SoundEffectInstancePlay(5);
    EXPECT_EQ(LastError(), "Slot 5 is out of range (2 slots): use a lower slot, or ask CreateAudioEngine for more");
    SoundEffectInstancePlay(1);
    EXPECT_EQ(LastError(), "Slot 1 is empty: load a sound into it first");
}

TEST_F(ApiTest, AnEngineThatCannotOpenTheDeviceSaysWhy) {
    const struct {
        uint32_t code;
        // Only the start of the message is fixed; what follows it may vary.
        const char* start;
    } rows[] = {
        {0x88960004u, "AudioEngine failed (88960004) to initialize: the audio device could not be "
                      "opened: another program may hold it"},
        {0x8889000Au, "AudioEngine failed (8889000A) to initialize: the audio device is in use by "
                      "another program in exclusive mode"},
        {0x88890004u, "AudioEngine failed (88890004) to initialize: the audio device went away"},
        {0x88960001u, "AudioEngine failed (88960001) to initialize: the audio device refused the output format"},
        {0x80004005u, "AudioEngine failed (80004005) to initialize: the audio output could not be opened"},
    };
    // The first engine: nothing to fall back on.
    for (const auto& r : rows) {
        // Makes the next attempt to create the mastering voice fail with this code. HRESULT is a
        // signed 32-bit type and these values have the top bit set, hence the cast.
        fake->FailNext("CreateMasteringVoice", static_cast<HRESULT>(r.code));
        EXPECT_EQ(CreateAudioEngine(1), 0);
        const std::string error = LastError();
        // `rfind` with position 0 can match only at the very beginning, so this is a prefix test.
        EXPECT_EQ(error.rfind(r.start, 0), 0u) << error;
    }
    // A later engine: the one it had and its slots stay. (A device in use, 88960004, is
    // tried again once the old output is closed: tests of single-open devices cover it.)
    ASSERT_EQ(CreateAudioEngine(2), 1);
    // Slot 1 exists only in the two-slot engine. The failing calls below ask for one slot, so if
    // one of them replaced the engine, index 1 would be out of range.
    ASSERT_EQ(Load(1, fileA), 1);
    for (const auto& r : rows) {
        if (r.code == 0x88960004u) continue;
        fake->FailNext("CreateMasteringVoice", static_cast<HRESULT>(r.code));
        EXPECT_EQ(CreateAudioEngine(1), 0);
        const std::string error = LastError();
        EXPECT_EQ(error.rfind(r.start, 0), 0u) << error;
        // Checked after each failure, not just once at the end, so the output shows which code
        // cost the old engine its slot.
        EXPECT_EQ(BrellowInstanceState(1), 0) << LastError();
    }
}

// The words are found again by walking the bytes; on every cut and every flipped byte
// of a few files that walk must stay inside the bytes (the sanitizer build checks) and
// find the same fault the reader found, never falling back to a bare code.
TEST(LoadErrorWalk, FindsTheReadersFaultOnEveryCutAndFlip) {
    // These are the sentences given when the walk finds no specific fault. They are compared word
    // for word, so if one is reworded in the library and not here, the check on it passes without
    // testing anything.
    const std::set<std::string> fallbacks = {
        "the file is cut short: a chunk runs past its end", "there is no audio in it",
        "its format is not supported: convert it to PCM or MS-ADPCM",
        "it is not a usable WAV file (it is damaged)"};
    const Bytes samples = SineSamples(SampleKind::Pcm16, 1, 8000, 8);
    // Kept tiny, because each byte costs one cut and three flips, and each of those is a full
    // parse. Together the files cover plain PCM, a chunk ahead of the format, MS-ADPCM, xWMA with
    // its packet table, the extensible record and both kinds of loop chunk.
    const std::vector<Bytes> files = {
        WavBuilder().Add("fmt ", FmtPcm(8000, 1, 16)).Add("data", samples).Build(),
        WavBuilder().Leading("JUNK", Bytes(6, 0)).Add("fmt ", FmtAdpcm(8000, 1, 4)).Add("data", Bytes(8, 0))
            .Add("smpl", SmplPayload({{0, 1, 2}})).Build(),
        WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("dpds", SeekPayload({4}))
            .Add("data", Bytes(4, 1)).Build(),
        WavBuilder().Add("fmt ", FmtExtensible(8000, 2, 16, 16, 3, 1)).Add("wsmp", WsmpPayload({{0, 0, 2}}))
            .Add("data", Bytes(8, 2)).Build(),
    };
    size_t described = 0;
    auto check = [&](const Bytes& bytes, const std::string& what) {
        DirectX::WaveFileData data;
        const HRESULT hr = DirectX::ParseWaveBuffer(bytes.data(), bytes.size(), &data);
        DirectX::LoadFailure failure;
        // The failure holds a bare pointer and a size, not a copy, so the bytes must outlive the
        // description. They do, as the caller's buffer lasts for the whole call.
        failure.bytes = bytes.data();
        failure.size = bytes.size();
        failure.memory = true;
        // Many flips land in samples or in fields that parsing accepts. Such a file is no failure
        // unless the format check refuses it, and it is not counted in `described`.
        if (SUCCEEDED(hr)) {
            // Read, but perhaps not playable: the judging step's words, as a load gives them.
            if (!DirectX::ValidateWaveFormat(data.format)) {
                failure.step = DirectX::LoadStep::Accept;
                failure.hr = E_INVALIDARG;
                EXPECT_FALSE(DirectX::DescribeLoadFailure(failure).empty()) << what;
            }
            return;
        }
        failure.step = DirectX::LoadStep::Parse;
        failure.hr = hr;
        const std::string text = DirectX::DescribeLoadFailure(failure);
        ++described;
        // The fault must be found again from the bytes alone, so a generic sentence means that the
        // walk and the reader disagree about this input.
        EXPECT_EQ(fallbacks.count(text), 0u) << what << ": " << std::hex << hr << " gave only \"" << text << "\"";
        // The judging step reads the format record too, whatever the code.
        failure.step = DirectX::LoadStep::Accept;
        // These codes need not match the fault in the bytes. The point is that the describer copes
        // with a damaged record under any of them, so only a non-empty text is asked for.
        for (HRESULT code : {E_INVALIDARG, E_FAIL, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)}) {
            failure.hr = code;
            EXPECT_FALSE(DirectX::DescribeLoadFailure(failure).empty()) << what;
        }
    };
    for (size_t f = 0; f < files.size(); ++f) {
        const Bytes& file = files[f];
        // Starts at 0, an empty buffer, and stops one byte short of the whole file, which would
        // not be a cut.
        for (size_t cut = 0; cut < file.size(); ++cut) {
            // An exact-size copy, so a read past the end is caught.
            check(Bytes(file.begin(), file.begin() + cut), "file " + std::to_string(f) + " cut at " + std::to_string(cut));
        }
        for (size_t at = 0; at < file.size(); ++at) {
            // The lowest bit, the highest bit and the whole byte. A chunk size of 16 becomes 17,
            // 144 or 239, which covers an odd size, a moderate overrun and a larger one.
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                // A fresh copy for each flip, so that damage does not add up and a failure names
                // the one byte behind it.
                Bytes changed = file;
                changed[at] ^= flip;
                check(changed, "file " + std::to_string(f) + " byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            }
        }
    }
    // Without this floor the test would pass even if the parser accepted everything, since the
    // checks on the wording run only after a failed parse.
    EXPECT_GT(described, 500u) << "the sweep must reach the failure paths";
}

}  // namespace
}  // namespace brellow::testing
