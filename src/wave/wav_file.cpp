#include "wave/wav_file.h"

#include <cstring>
#include <new>

namespace DirectX {
namespace {

using brellow::platform::File;

constexpr uint64_t kMinimumFileBytes = 34;
constexpr uint64_t kNotFound = ~uint64_t{0};

constexpr uint32_t FourCC(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

constexpr uint32_t kRiff = FourCC("RIFF"), kWave = FourCC("WAVE"), kXwma = FourCC("XWMA"),
                   kFmt = FourCC("fmt "), kData = FourCC("data"), kWsmp = FourCC("wsmp"),
                   kSmpl = FourCC("smpl"), kDpds = FourCC("dpds"), kSeek = FourCC("seek");

constexpr uint64_t kChunkHeaderBytes = 8;

// How much of a large file is read before its RIFF header is found.
constexpr uint32_t kFileHeadBytes = 16u << 20;

constexpr uint32_t kTagPcm = 1, kTagAdpcm = 2, kTagFloat = 3, kTagAlaw = 6, kTagMulaw = 7,
                   kTagIma = 0x11, kTagWma2 = 0x161, kTagWma3 = 0x162, kTagXma2 = 0x166,
                   kTagExtensible = 0xFFFE;

// Decoded at load (wave/codecs.h), so accepted here with the platform's own formats.
bool IsDecodedTag(uint32_t tag) { return tag == kTagAlaw || tag == kTagMulaw || tag == kTagIma; }

// The file is little-endian and so is every host we build for (win_types.h checks).
uint16_t Load16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t Load32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

bool PayloadFits(uint64_t header, uint32_t chunkSize, uint64_t size) {
    return header + kChunkHeaderBytes + chunkSize <= size;
}

// How much a header at `at` looks like one: 0 not at all (not wholly inside the bytes
// read, or an identifier byte outside printable ASCII), 1 a printable identifier, 2 one
// whose payload also fits in the bytes read.
int HeaderPlausibility(const uint8_t* base, uint64_t size, uint64_t at) {
    if (at + kChunkHeaderBytes > size) return 0;
    for (int i = 0; i < 4; ++i)
        if (base[at + i] < 0x20 || base[at + i] > 0x7E) return 0;
    return PayloadFits(at, Load32(base + at + 4), size) ? 2 : 1;
}

// An odd-sized payload is followed by a pad byte, but some writers leave it out. The
// padded position is taken only when it looks more like a header than the unpadded
// one; a zero pad byte can never start an identifier, and a tie keeps the unpadded
// step, so files without the pad load as they always did.
uint64_t NextChunk(const uint8_t* base, uint64_t size, uint64_t at) {
    const uint32_t chunkSize = Load32(base + at + 4);
    const uint64_t unpadded = at + kChunkHeaderBytes + chunkSize;
    if ((chunkSize & 1) == 0) return unpadded;
    const uint64_t padded = unpadded + 1;
    return HeaderPlausibility(base, size, padded) > HeaderPlausibility(base, size, unpadded)
               ? padded
               : unpadded;
}

// Offsets rather than pointers, so that a limit past the bytes read (a RIFF size
// larger than the file) can be compared without forming an out-of-range pointer.
// A header whose eight bytes are not all inside [0, size) ends the walk, not found.
uint64_t FindChunk(const uint8_t* base, uint64_t size, uint64_t start, uint64_t limit,
                   uint32_t id) {
    uint64_t at = start;
    while (at + kChunkHeaderBytes < limit) {
        if (at + kChunkHeaderBytes > size) return kNotFound;
        if (Load32(base + at) == id) return at;
        at = NextChunk(base, size, at);
    }
    return kNotFound;
}

struct RiffBody {
    uint32_t form = 0;
    uint64_t start = 0;
    uint64_t limit = 0;
};

HRESULT Fault(WaveWalk& walk, WaveFault fault, HRESULT hr) {
    walk.fault = fault;
    return hr;
}

HRESULT ChunkCut(WaveWalk& walk, uint64_t header) {
    walk.chunk = static_cast<int64_t>(header);
    return Fault(walk, WaveFault::ChunkCut, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
}

HRESULT LocateRiff(const uint8_t* base, uint64_t size, RiffBody& body, WaveWalk& walk) {
    const uint64_t riff = FindChunk(base, size, 0, size, kRiff);
    if (riff == kNotFound) return Fault(walk, WaveFault::NoRiff, E_FAIL);
    const uint32_t riffSize = Load32(base + riff + 4);
    if (riffSize < 4) return Fault(walk, WaveFault::NoForm, E_FAIL);
    // The form type itself lies past the bytes read: the file is cut short.
    if (riff + 12 > size) return Fault(walk, WaveFault::RiffCut, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    body.form = walk.form = Load32(base + riff + 8);
    if (body.form != kWave && body.form != kXwma) return Fault(walk, WaveFault::NotWave, E_FAIL);
    body.start = riff + 12;
    if (body.start + 8 > size) return Fault(walk, WaveFault::BodyCut, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    body.limit = body.start + riffSize;
    return S_OK;
}

enum class SeekTable { None, Dpds, Seek };

// Size and tag rules for the "fmt " chunk; the values themselves are judged later by
// ValidateWaveFormat.
HRESULT CheckFormatChunk(const uint8_t* fmt, uint32_t fmtSize, SeekTable& seek, WaveWalk& walk) {
    seek = SeekTable::None;
    const uint32_t tag = walk.tag = Load16(fmt);
    const HRESULT notSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    const auto tooShort = [&] { return Fault(walk, WaveFault::FmtTooShortForTag, E_FAIL); };
    if (tag == kTagPcm || tag == kTagFloat) return S_OK;
    // The companded formats have nothing past the base record; some writers leave out cbSize.
    if ((tag == kTagAlaw || tag == kTagMulaw) && fmtSize < 18) return S_OK;
    if (fmtSize < 18) return tooShort();
    const uint32_t cbSize = Load16(fmt + 16);
    if (fmtSize < cbSize + 18) return tooShort();
    if (tag == kTagAdpcm) return (fmtSize < 50 || cbSize < 32) ? tooShort() : S_OK;
    if (IsDecodedTag(tag)) return S_OK;
    if (tag <= 0x160) return Fault(walk, WaveFault::UnsupportedTag, notSupported);
    if (tag == kTagWma2 || tag == kTagWma3) {
        seek = SeekTable::Dpds;
        return S_OK;
    }
    if (tag == kTagXma2) {
        if (fmtSize < 52 || cbSize < 34) return tooShort();
        seek = SeekTable::Seek;
        return S_OK;
    }
    if (tag == kTagExtensible) {
        if (fmtSize < 40 || cbSize < 22) return tooShort();
        static constexpr uint8_t kBaseGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (std::memcmp(fmt + 28, kBaseGuidTail, sizeof(kBaseGuidTail)) != 0)
            return Fault(walk, WaveFault::SubFormatNotBase, notSupported);
        switch (walk.subTag = Load32(fmt + 24)) {
            case kTagPcm:
            case kTagFloat:
            case kTagAlaw:
            case kTagMulaw:
            case kTagIma: return S_OK;
            case kTagWma2:
            case kTagWma3: seek = SeekTable::Dpds; return S_OK;
            default: return Fault(walk, WaveFault::UnsupportedTag, notSupported);
        }
    }
    return Fault(walk, WaveFault::UnsupportedTag, notSupported);
}

HRESULT FindLoop(const uint8_t* base, uint64_t size, const RiffBody& body, WaveFileData& data,
                 WaveWalk& walk) {
    const uint64_t wsmp = FindChunk(base, size, body.start, body.limit, kWsmp);
    if (wsmp != kNotFound) {
        const uint32_t chunkSize = Load32(base + wsmp + 4);
        if (!PayloadFits(wsmp, chunkSize, size)) return ChunkCut(walk, wsmp);
        const uint8_t* payload = base + wsmp + kChunkHeaderBytes;
        if (chunkSize >= 20) {
            const uint32_t headerSize = Load32(payload);
            const uint32_t loops = Load32(payload + 16);
            if (chunkSize >= uint64_t{headerSize} + 16 * uint64_t{loops}) {
                for (uint32_t i = 0; i < loops; ++i) {
                    const uint8_t* loop = payload + headerSize + 16 * uint64_t{i};
                    if (Load32(loop + 4) < 2) {
                        data.loopBeginSample = Load32(loop + 8);
                        data.loopSampleCount = Load32(loop + 12);
                        return S_OK;
                    }
                }
            }
        }
    }

    const uint64_t smpl = FindChunk(base, size, body.start, body.limit, kSmpl);
    if (smpl == kNotFound) return S_OK;
    const uint32_t chunkSize = Load32(base + smpl + 4);
    if (!PayloadFits(smpl, chunkSize, size)) return ChunkCut(walk, smpl);
    const uint8_t* payload = base + smpl + kChunkHeaderBytes;
    if (chunkSize < 36) return S_OK;
    const uint32_t loops = Load32(payload + 28);
    if (chunkSize < 36 + 24 * uint64_t{loops}) return S_OK;
    for (uint32_t i = 0; i < loops; ++i) {
        const uint8_t* loop = payload + 36 + 24 * uint64_t{i};
        if (Load32(loop + 4) == 0) {
            const uint32_t start = Load32(loop + 8);
            data.loopBeginSample = start;
            data.loopSampleCount = Load32(loop + 12) - start + 1;  // modulo 2^32 by design
            return S_OK;
        }
    }
    return S_OK;
}

}  // namespace

namespace {

// Reads `bytes` more into `buffer` at `at`; a file that ends first got shorter since its
// size was taken.
HRESULT ReadMore(File& file, uint8_t* buffer, uint32_t at, uint32_t bytes, uint32_t& bytesRead) {
    uint32_t got = 0;
    const HRESULT hr = file.Read(buffer + at, bytes, got);
    bytesRead = at + got;
    if (FAILED(hr)) return hr;
    return got < bytes ? E_FAIL : S_OK;
}

// The first `held` bytes of `buffer` moved into a buffer of `bytes`.
HRESULT Grow(std::unique_ptr<uint8_t[]>& buffer, uint32_t held, uint32_t bytes) {
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[bytes]);
    if (!grown) return E_OUTOFMEMORY;
    std::memcpy(grown.get(), buffer.get(), held);
    buffer = std::move(grown);
    return S_OK;
}

}  // namespace

HRESULT ReadFileContents(const brellow::platform::PathChar* fileName,
                         std::unique_ptr<uint8_t[]>& buffer, uint32_t& bytesRead) {
    if (!fileName) return E_INVALIDARG;
    File file;
    HRESULT hr = file.Open(fileName);
    if (FAILED(hr)) return hr;
    uint64_t fileBytes = 0;
    hr = file.Size(fileBytes);
    if (FAILED(hr)) return hr;
    if ((fileBytes >> 32) != 0 || fileBytes < kMinimumFileBytes) return E_FAIL;
    const auto bytes = static_cast<uint32_t>(fileBytes);
    // A small file is read whole, as the reader has always taken it.
    const uint32_t head = bytes > kFileHeadBytes ? kFileHeadBytes : bytes;
    buffer.reset(new (std::nothrow) uint8_t[head]);
    if (!buffer) return E_OUTOFMEMORY;
    hr = ReadMore(file, buffer.get(), 0, head, bytesRead);
    if (FAILED(hr) || head == bytes) return hr;

    // A large one must show its RIFF header in the head, found by the reader's own walk,
    // before anything more is read: what has none is refused on the head alone.
    const uint64_t riff = FindChunk(buffer.get(), head, 0, head, kRiff);
    if (riff == kNotFound) return S_OK;
    // As far as the reader looks for chunks, and one chunk header past the form type.
    const uint64_t formEnd = riff + 12 + uint64_t{Load32(buffer.get() + riff + 4)};
    uint64_t wanted = formEnd > riff + 20 ? formEnd : riff + 20;
    uint32_t held = head, size = head;
    // A chunk found in the form may run on past it; the file's bytes up to the chunk's
    // end are then read too, as a whole read would have had them.
    for (;;) {
        size = static_cast<uint32_t>(wanted < bytes ? wanted : bytes);
        if (size > held) {
            hr = Grow(buffer, held, size);
            if (FAILED(hr)) return hr;
            hr = ReadMore(file, buffer.get(), held, size - held, bytesRead);
            held = bytesRead;
            if (FAILED(hr)) return hr;
        }
        WaveFileData data;
        WaveWalk walk;
        if (SUCCEEDED(ParseWaveBuffer(buffer.get(), size, &data, &walk)) ||
            walk.fault != WaveFault::ChunkCut)
            break;
        const uint64_t cut = static_cast<uint64_t>(walk.chunk);
        const uint64_t chunkEnd = cut + kChunkHeaderBytes + Load32(buffer.get() + cut + 4);
        if (chunkEnd <= size || size == bytes) break;
        wanted = chunkEnd;
    }
    // Only the bytes the form needs are kept (all that was read, if no smaller buffer is had).
    if (size < held) (void)Grow(buffer, size, size);
    bytesRead = size;
    return S_OK;
}

const uint8_t* LocateChunk(const uint8_t* start, const uint8_t* limit, uint32_t id,
                           const uint8_t* bufferEnd) {
    if (!start || !bufferEnd || bufferEnd < start) return nullptr;
    const auto from = reinterpret_cast<uintptr_t>(start);
    const auto to = reinterpret_cast<uintptr_t>(limit);
    const uint64_t span = to > from ? to - from : 0;
    const uint64_t at =
        FindChunk(start, static_cast<uint64_t>(bufferEnd - start), 0, span, id);
    return at == kNotFound ? nullptr : start + at;
}

HRESULT ParseWaveBuffer(const uint8_t* buffer, size_t bytes, WaveFileData* data,
                        WaveWalk* walkOut) {
    WaveWalk unused;
    WaveWalk& walk = walkOut ? *walkOut : unused;
    walk = WaveWalk{};
    if (!data) return E_INVALIDARG;
    *data = WaveFileData{};
    if (!buffer) return E_POINTER;
    const uint64_t size = bytes;
    if (size < kMinimumFileBytes) return Fault(walk, WaveFault::TooShort, E_FAIL);

    RiffBody body;
    HRESULT hr = LocateRiff(buffer, size, body, walk);
    if (FAILED(hr)) return hr;

    const uint64_t fmt = FindChunk(buffer, size, body.start, body.limit, kFmt);
    if (fmt == kNotFound) return Fault(walk, WaveFault::NoFmt, E_FAIL);
    walk.fmt = static_cast<int64_t>(fmt);
    const uint32_t fmtSize = Load32(buffer + fmt + 4);
    if (fmtSize < 16) return Fault(walk, WaveFault::FmtTooSmall, E_FAIL);
    if (!PayloadFits(fmt, fmtSize, size)) return ChunkCut(walk, fmt);
    const uint8_t* fmtPayload = buffer + fmt + kChunkHeaderBytes;

    SeekTable seek = SeekTable::None;
    hr = CheckFormatChunk(fmtPayload, fmtSize, seek, walk);
    if (FAILED(hr)) return hr;

    const uint64_t dataChunk = FindChunk(buffer, size, body.start, body.limit, kData);
    if (dataChunk == kNotFound) return Fault(walk, WaveFault::NoData, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    const uint32_t dataSize = Load32(buffer + dataChunk + 4);
    if (dataSize == 0) return Fault(walk, WaveFault::EmptyData, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    if (!PayloadFits(dataChunk, dataSize, size)) return ChunkCut(walk, dataChunk);

    data->format = reinterpret_cast<const WAVEFORMATEX*>(fmtPayload);
    data->formatBytes = fmtSize;
    data->sampleData = buffer + dataChunk + kChunkHeaderBytes;
    data->sampleDataBytes = dataSize;

    // An "XWMA" form never carries a loop region.
    data->loopBeginSample = 0;
    data->loopSampleCount = 0;
    if (body.form == kWave) {
        hr = FindLoop(buffer, size, body, *data, walk);
        if (FAILED(hr)) return hr;
    }

    if (seek == SeekTable::None) return S_OK;
    data->seekTable = nullptr;
    data->seekEntryCount = 0;
    const uint64_t table =
        FindChunk(buffer, size, body.start, body.limit, seek == SeekTable::Dpds ? kDpds : kSeek);
    if (table == kNotFound) return S_OK;
    const uint32_t tableSize = Load32(buffer + table + 4);
    if (!PayloadFits(table, tableSize, size)) return ChunkCut(walk, table);
    if (tableSize % 4 != 0) return Fault(walk, WaveFault::SeekTableNotWhole, E_FAIL);
    data->seekTable = reinterpret_cast<const uint32_t*>(buffer + table + kChunkHeaderBytes);
    data->seekEntryCount = tableSize / 4;
    return S_OK;
}

HRESULT LoadWaveFile(const brellow::platform::PathChar* fileName,
                     std::unique_ptr<uint8_t[]>& buffer, WaveFileData* data) {
    if (!fileName || !data) return E_INVALIDARG;
    *data = WaveFileData{};
    uint32_t bytesRead = 0;
    const HRESULT hr = ReadFileContents(fileName, buffer, bytesRead);
    if (FAILED(hr)) return hr;
    if (!buffer) return E_POINTER;
    return ParseWaveBuffer(buffer.get(), bytesRead, data);
}

}  // namespace DirectX
