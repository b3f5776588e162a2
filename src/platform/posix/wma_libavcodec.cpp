// xWMA decoding with libavcodec, opened at run time: a system without it still loads
// the library and plays everything else, and a load of an xWMA file says what to install.
// Only the major version this was built against is opened, since the context's fields
// are set directly.
#include "platform/wma_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#if defined(BRELLOW_HAVE_LIBAVCODEC)
#include <dlfcn.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}
#endif

namespace brellow::platform {
namespace {

// While this is set, DecodeWmaPackets skips LoadCodec and answers as if libavcodec were not
// installed. A library that is already open stays open.
bool g_hidden = false;

#if defined(BRELLOW_HAVE_LIBAVCODEC)

// Two steps are needed because # does not expand its argument. Through the outer macro a major
// version of 60 gives "60"; with one macro the text would be the version macro's own name.
#define BRELLOW_STRINGIFY2(x) #x
#define BRELLOW_STRINGIFY(x) BRELLOW_STRINGIFY2(x)
constexpr const char* kCodecLibrary = "libavcodec.so." BRELLOW_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
// libavutil numbers its major versions separately from libavcodec, so each name takes its own
// header's value.
constexpr const char* kUtilLibrary = "libavutil.so." BRELLOW_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kInstallHint =
    "xWMA is decoded with libavcodec, which is not installed: install libavcodec"
    BRELLOW_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) " (Debian and Ubuntu: apt install libavcodec"
    BRELLOW_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) ")";

// The pointer types come from the headers through decltype, so calls are checked against the
// declared signatures without linking to the library. When `loaded` is false some pointers may
// still be set, so the table is usable only through LoadCodec's non-null result.
struct Codec {
    bool loaded = false;
    decltype(&avcodec_find_decoder) findDecoder = nullptr;
    decltype(&avcodec_alloc_context3) allocContext = nullptr;
    decltype(&avcodec_open2) open = nullptr;
    decltype(&avcodec_send_packet) sendPacket = nullptr;
    decltype(&avcodec_receive_frame) receiveFrame = nullptr;
    decltype(&avcodec_free_context) freeContext = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    decltype(&av_frame_alloc) frameAlloc = nullptr;
    decltype(&av_frame_free) frameFree = nullptr;
    decltype(&av_mallocz) mallocz = nullptr;
};

// Fn is deduced from the field passed in, so the symbol is cast to that field's own type. A
// missing symbol leaves the field null and returns false.
template <typename Fn>
bool Find(void* library, const char* name, Fn& out) {
    void* symbol = dlsym(library, name);
    out = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

// Opened once and kept for the life of the process: decoders may be made at any load.
const Codec* LoadCodec() {
    // The table is written only during the first call, under the lock, so callers can use the
    // returned pointer after the lock is released.
    static std::mutex mutex;
    static Codec codec;
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (!tried) {
        // Set before the attempt, so a failure is remembered too: a library installed while the
        // process runs is not noticed until the next start.
        tried = true;
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a decode, and
        // RTLD_LOCAL keeps these symbols out of the lookups of libraries loaded later. The handles
        // are never closed, which keeps the pointers in `codec` valid.
        void* util = dlopen(kUtilLibrary, RTLD_NOW | RTLD_LOCAL);
        void* av = util ? dlopen(kCodecLibrary, RTLD_NOW | RTLD_LOCAL) : nullptr;
        // The chain stops at the first missing symbol, leaving `loaded` false. Frame and memory
        // functions are looked up in libavutil, the rest in libavcodec.
        codec.loaded = av && Find(av, "avcodec_find_decoder", codec.findDecoder) &&
                       Find(av, "avcodec_alloc_context3", codec.allocContext) &&
                       Find(av, "avcodec_open2", codec.open) &&
                       Find(av, "avcodec_send_packet", codec.sendPacket) &&
                       Find(av, "avcodec_receive_frame", codec.receiveFrame) &&
                       Find(av, "avcodec_free_context", codec.freeContext) &&
                       Find(av, "av_packet_alloc", codec.packetAlloc) &&
                       Find(av, "av_packet_free", codec.packetFree) &&
                       Find(util, "av_frame_alloc", codec.frameAlloc) &&
                       Find(util, "av_frame_free", codec.frameFree) &&
                       Find(util, "av_mallocz", codec.mallocz);
    }
    return codec.loaded ? &codec : nullptr;
}

// Frees what a decode made, on every way out.
struct Session {
    const Codec& codec;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    explicit Session(const Codec& c) : codec(c) {}
    ~Session() {
        // Each pointer is tested because an allocation may have failed partway. Freeing the
        // context also frees its extradata; freeing the packet leaves the bytes it points at
        // alone, since no reference-counted buffer is attached to it.
        if (frame) codec.frameFree(&frame);
        if (packet) codec.packetFree(&packet);
        if (context) codec.freeContext(&context);
    }
};

WmaDecodeResult Fail(WmaDecodeStatus status, std::string reason) {
    return WmaDecodeResult{status, std::move(reason)};
}

// Appends the frame's samples, interleaved, up to `maxFrames` in `out`. False when the
// frame is not in a layout the file's format allows.
bool Append(const AVFrame& frame, uint32_t channels, uint64_t maxFrames, std::vector<float>& out) {
    // The samples are laid out by the file's channel count, so a frame with another count would be
    // read from the wrong places.
    if (frame.ch_layout.nb_channels != static_cast<int>(channels) || frame.nb_samples < 0)
        return false;
    // Samples already in `out` count towards the limit, so `out` must hold whole frames.
    // `channels` is not zero here: DecodeWmaPackets has refused that.
    const uint64_t have = out.size() / channels;
    // With 4000 frames held and a limit of 5000, a 2048-frame stereo frame adds only 1000, and
    // `out` grows from 8000 to 10000 floats. Once the limit is reached nothing is added but the
    // result is still true, so later packets go on being decoded.
    const uint64_t room = have < maxFrames ? maxFrames - have : 0;
    const auto frames = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(frame.nb_samples)));
    const size_t base = out.size();
    out.resize(base + frames * channels);
    float* dst = out.data() + base;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            float value;
            // Planar formats (the P suffix) keep one plane per channel, indexed by frame; packed
            // ones keep all channels in plane 0. 16-bit samples are divided by 32768, so -32768
            // becomes -1.0 and 16384 becomes 0.5. Another format takes back the growth, leaving
            // `out` as it was.
            switch (format) {
                case AV_SAMPLE_FMT_FLTP: value = reinterpret_cast<const float*>(frame.extended_data[c])[i]; break;
                case AV_SAMPLE_FMT_FLT: value = reinterpret_cast<const float*>(frame.extended_data[0])[i * channels + c]; break;
                case AV_SAMPLE_FMT_S16P: value = reinterpret_cast<const int16_t*>(frame.extended_data[c])[i] / 32768.0f; break;
                case AV_SAMPLE_FMT_S16: value = reinterpret_cast<const int16_t*>(frame.extended_data[0])[i * channels + c] / 32768.0f; break;
                default: out.resize(base); return false;
            }
            dst[i * channels + c] = value;
        }
    }
    return true;
}

WmaDecodeResult Decode(const Codec& codec, const WmaStream& stream, uint64_t maxFrames,
                       std::vector<float>& out) {
    // Only this tag selects WMA Pro; every other tag is decoded as WMA v2.
    const bool pro = stream.formatTag == WAVE_FORMAT_WMAUDIO3;
    const AVCodec* decoder = codec.findDecoder(pro ? AV_CODEC_ID_WMAPRO : AV_CODEC_ID_WMAV2);
    if (!decoder)
        return Fail(WmaDecodeStatus::Unsupported,
                    pro ? "the installed libavcodec has no WMA Pro decoder"
                        : "the installed libavcodec has no WMA v2 decoder");
    // WMA Pro needs the encoder's settings from the record; nothing stands in for them.
    if (pro && stream.codecDataBytes < 18)
        return Fail(WmaDecodeStatus::Unsupported,
                    "it is xWMA Pro without the codec settings it needs in its 'fmt ' chunk");

    // Made before the first allocation, so each return below, and an exception from a vector,
    // frees what exists by then.
    Session session(codec);
    session.context = codec.allocContext(decoder);
    session.packet = codec.packetAlloc();
    session.frame = codec.frameAlloc();
    if (!session.context || !session.packet || !session.frame)
        return Fail(WmaDecodeStatus::OutOfMemory, "out of memory while decoding xWMA");
    AVCodecContext& context = *session.context;
    // The decoder's messages go nowhere: the library writes no log, and this keeps the
    // host's own libavcodec logging as the host set it. Every level lands above the
    // most verbose one and stays inside the byte libavcodec keeps of it.
    context.log_level_offset = 190;
    // The stream's values must be in the context before it is opened, because the decoder sets
    // itself up from them.
    context.sample_rate = static_cast<int>(stream.sampleRate);
    // An unspecified order gives a channel count without claiming speaker positions.
    context.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    context.ch_layout.nb_channels = static_cast<int>(stream.channels);
    // Bytes to bits: 20000 bytes per second becomes 160000. The widening comes first, so the
    // product cannot overflow 32 bits.
    context.bit_rate = static_cast<int64_t>(stream.avgBytesPerSecond) * 8;
    context.block_align = static_cast<int>(stream.packetBytes);
    // xWMA files carry no WMA v2 settings; every xWMA player decodes them with these:
    // exponent VLC, bit reservoir and variable block length.
    static constexpr uint8_t kWma2Settings[6] = {0, 0, 0, 0, 0x1F, 0};
    const uint8_t* settings = pro ? stream.codecData : kWma2Settings;
    const size_t settingsBytes = pro ? stream.codecDataBytes : sizeof(kWma2Settings);
    // This must come from libavutil's allocator because the context takes ownership and frees it.
    // The zeroed tail is the padding libavcodec requires after the settings.
    context.extradata = static_cast<uint8_t*>(codec.mallocz(settingsBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context.extradata) return Fail(WmaDecodeStatus::OutOfMemory, "out of memory while decoding xWMA");
    std::memcpy(context.extradata, settings, settingsBytes);
    context.extradata_size = static_cast<int>(settingsBytes);
    if (codec.open(&context, decoder, nullptr) < 0)
        return Fail(WmaDecodeStatus::BadData,
                    "its xWMA format cannot be decoded (the decoder refused its settings)");

    // The decoder may read a little past a packet: each one goes in a padded copy.
    std::vector<uint8_t> padded(static_cast<size_t>(stream.packetBytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // Takes out every frame that is ready. Needing more input and reaching the end both count as
    // success. The decoder must be emptied after each packet, or it could refuse the next one with
    // EAGAIN, which the loop below treats as a failure.
    auto drain = [&]() -> int {
        for (;;) {
            const int got = codec.receiveFrame(&context, session.frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
            if (got < 0) return got;
            const bool fits = Append(*session.frame, stream.channels, maxFrames, out);
            if (!fits) return AVERROR_INVALIDDATA;
        }
    };
    // Runs one pass more than there are packets: with 3 packets, passes 0 to 2 send them and pass
    // 3 sends null, which makes the decoder release the frames it still holds.
    for (uint32_t i = 0; i <= stream.packetCount; ++i) {
        const bool flush = i == stream.packetCount;
        int result;
        if (flush) {
            result = codec.sendPacket(&context, nullptr);
        } else {
            // Only the first packetBytes bytes are overwritten, so the padding behind them stays
            // zero for every packet.
            std::memcpy(padded.data(), stream.packets + static_cast<size_t>(i) * stream.packetBytes,
                        stream.packetBytes);
            session.packet->data = padded.data();
            session.packet->size = static_cast<int>(stream.packetBytes);
            result = codec.sendPacket(&context, session.packet);
        }
        if (result >= 0) result = drain();
        // Samples from earlier packets stay in `out` after a failure. The message counts packets
        // from 1, so a failure at i = 0 of 12 reads "packet 1 of 12".
        if (result < 0) {
            char text[96];
            if (flush)
                std::snprintf(text, sizeof(text), "its xWMA audio cannot be decoded (after its last packet)");
            else
                std::snprintf(text, sizeof(text), "its xWMA audio cannot be decoded (packet %u of %u)",
                              i + 1, stream.packetCount);
            return Fail(result == AVERROR(ENOMEM) ? WmaDecodeStatus::OutOfMemory : WmaDecodeStatus::BadData,
                        text);
        }
    }
    return {};
}

#endif  // BRELLOW_HAVE_LIBAVCODEC

}  // namespace

WmaDecodeResult DecodeWmaPackets(const WmaStream& stream, uint64_t maxFrames,
                                 std::vector<float>& out) noexcept {
    try {
        // Null packets are accepted when the count is zero.
        if (stream.channels == 0 || stream.packetBytes == 0 || (!stream.packets && stream.packetCount))
            return {WmaDecodeStatus::BadData, "its xWMA format values are invalid"};
#if defined(BRELLOW_HAVE_LIBAVCODEC)
        const Codec* codec = g_hidden ? nullptr : LoadCodec();
        if (!codec) return {WmaDecodeStatus::Unavailable, kInstallHint};
        return Decode(*codec, stream, maxFrames, out);
#else
        (void)maxFrames;
        (void)out;
        return {WmaDecodeStatus::Unavailable,
                "this build of the library has no xWMA decoder: build it with libavcodec-dev "
                "installed, or convert the file to PCM or MS-ADPCM"};
#endif
    } catch (const std::bad_alloc&) {
        // Growing `out` or the padded buffer can throw; by now Session's destructor has freed the
        // decoder's objects.
        return {WmaDecodeStatus::OutOfMemory, "out of memory while decoding xWMA"};
    } catch (...) {
        return {WmaDecodeStatus::BadData, "its xWMA audio cannot be decoded"};
    }
}

namespace testing {
void HideWmaDecoderLibrary(bool hidden) { g_hidden = hidden; }
}  // namespace testing

}  // namespace brellow::platform
