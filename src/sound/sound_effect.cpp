#include "sound/sound_internal.h"

#include "platform/hot_path.h"
#include "sound/decode_at_load.h"
#include "sound/load_errors.h"
#include "wave/loop_region.h"
#include "wave/wav_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace DirectX {
namespace {

std::string PathForMessage(const brellow::platform::PathChar* fileName) {
    if (!fileName) return "(null)";
    std::string text;
    if (!brellow::platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(fileName), text))
        return "(invalid UTF-16 path)";
    return text;
}

enum class Stage { Load, Initialize };

// The message names the file (or the block), the HRESULT, and then what it means.
[[noreturn]] void FailConstruction(Stage stage, const LoadFailure& failure, bool memory,
                                   uint64_t memoryBytes) {
    const bool load = stage == Stage::Load;
    const auto hr = static_cast<unsigned int>(failure.hr);
    const brellow::platform::PathChar* fileName = failure.fileName;
    std::string what;
    if (memory) {
        TraceDiagnostic(load ? "ERROR: SoundEffect failed (%08X) to load from memory (%llu bytes)\n"
                             : "ERROR: SoundEffect failed (%08X) to intialize from memory (%llu bytes)\n",
                        hr, static_cast<unsigned long long>(memoryBytes));
        char head[96];
        std::snprintf(head, sizeof(head), "SoundEffect failed (%08X) to %s from memory (%llu bytes)",
                      hr, load ? "load" : "intialize", static_cast<unsigned long long>(memoryBytes));
        what = head;
    } else {
        TraceDiagnostic(load ? "ERROR: SoundEffect failed (%08X) to load from .wav file \"%ls\"\n"
                             : "ERROR: SoundEffect failed (%08X) to intialize from .wav file \"%ls\"\n",
                        hr, static_cast<const void*>(fileName));
        char head[64];
        std::snprintf(head, sizeof(head), "SoundEffect failed (%08X) to %s from .wav file \"", hr,
                      load ? "load" : "intialize");
        what = head + PathForMessage(fileName) + "\"";
    }
    throw detailed_failure("SoundEffect", failure.hr, what + ": " + DescribeLoadFailure(failure));
}

}  // namespace

SoundEffect::Impl::~Impl() {
    // Only a sound whose construction failed still has its engine here. It never played,
    // so there is nothing to cancel: asking every idle voice was the cost of a failed load.
    if (engine) engine->DetachNotify(this, false, false);
}

void SoundEffect::Impl::Shutdown() noexcept {
    for (IVoiceNotify* instance : instances) instance->NotifyParentDestroyed();
    instances.clear();
    if (engine) {
        // Only a sound with buffers still queued can be a voice's current one: cancelling
        // asks every one-shot voice of the pool, which a load replacing a sound paid
        // per idle voice.
        engine->DetachNotify(this, PendingOneShots() != 0, false);
        engine = nullptr;
    }
}

bool SoundEffect::Impl::IsXwmaFormat(const WAVEFORMATEX* record) noexcept {
    const uint32_t tag = EffectiveFormatTag(record);
    return tag == WAVE_FORMAT_WMAUDIO2 || tag == WAVE_FORMAT_WMAUDIO3;
}

bool SoundEffect::Impl::IsXwma() const noexcept { return IsXwmaFormat(format); }

namespace {
uint64_t g_decodedByteLimit = kDecodedByteLimit;
}  // namespace

uint64_t DecodedByteLimit() noexcept { return g_decodedByteLimit; }

void testing::SetDecodedByteLimit(uint64_t bytes) noexcept {
    g_decodedByteLimit = bytes != 0 ? bytes : kDecodedByteLimit;
}

// The report's increment is the record's last access on the audio thread.
void SoundEffect::Impl::NotifyBufferEnd() { oneShotsEnded.fetch_add(1, std::memory_order_acq_rel); }

BRELLOW_HOT
static void StartOneShot(SoundEffect::Impl& impl, IXAudio2SourceVoice* voice, float volume,
                         float pitch, const float* panMatrix, uint64_t player) {
    AudioEngine& engine = *impl.engine;
    OneShotStart start;
    if (Differs(volume, 1.0f)) {
        start.levels |= kAdjustedVolume;
        start.volume = volume;
    }
    if (Differs(pitch, 0.0f)) {
        start.levels |= kAdjustedFrequencyRatio;
        start.pitch = pitch;
    }
    if (panMatrix) {
        start.levels |= kAdjustedOutputMatrix;
        start.matrix = panMatrix;
    }
    start.sourceChannels = impl.format->nChannels;
    start.outputChannels = engine.OutputChannelCount();

    start.buffer.Flags = XAUDIO2_END_OF_STREAM;
    start.buffer.AudioBytes = impl.sampleDataBytes;
    start.buffer.pAudioData = impl.sampleData;
    start.buffer.pContext = static_cast<IVoiceNotify*>(&impl);
    XAUDIO2_BUFFER_WMA wma = {};
    if (impl.IsXwma()) {
        wma.pDecodedPacketCumulativeBytes = impl.seekTable;
        wma.PacketCount = impl.seekEntryCount;
        start.wma = &wma;
    }
    start.owner = &impl;
    start.player = player;

    // Counted before it is handed on: the buffer can end before StartOneShot returns,
    // and the count keeps a destroyed sound's record alive while a play of it is queued.
    impl.CountOneShot();
    engine.StartOneShot(voice, start);
}

struct SoundEffect::Source {
    bool memory = false;
    const brellow::platform::PathChar* fileName = nullptr;
    const void* bytes = nullptr;
    uint64_t size = 0;
    std::shared_ptr<const WaveBytes> shared;
};

namespace {

// The bytes of the caller's block the sound needs, counted from its start: the RIFF form
// and whatever the parse used past it. The whole block when that cannot be told, or when
// the shorter copy would not read the same (checked by the caller).
uint64_t NeededBytes(const uint8_t* bytes, uint64_t size, const WaveFileData& data) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0) return size;
    uint32_t riffSize = 0;
    std::memcpy(&riffSize, bytes + 4, sizeof(riffSize));
    // The reader looks for chunks up to 12 + the RIFF size.
    uint64_t needed = 12 + uint64_t(riffSize);
    auto reach = [&](const void* at, uint64_t length) {
        const uint64_t end = uint64_t(static_cast<const uint8_t*>(at) - bytes) + length;
        needed = std::max(needed, end);
    };
    reach(data.format, data.formatBytes);
    reach(data.sampleData, data.sampleDataBytes);
    if (data.seekTable) reach(data.seekTable, uint64_t(data.seekEntryCount) * 4);
    return std::min(needed, size);
}

bool SameSound(const WaveFileData& a, const WaveFileData& b) {
    return a.formatBytes == b.formatBytes && std::memcmp(a.format, b.format, a.formatBytes) == 0 &&
           a.sampleDataBytes == b.sampleDataBytes && a.loopBeginSample == b.loopBeginSample &&
           a.loopSampleCount == b.loopSampleCount && a.seekEntryCount == b.seekEntryCount &&
           std::memcmp(a.sampleData, b.sampleData, a.sampleDataBytes) == 0 &&
           (a.seekEntryCount == 0 || std::memcmp(a.seekTable, b.seekTable, size_t(a.seekEntryCount) * 4) == 0);
}

HRESULT CopyPrefix(const uint8_t* bytes, uint64_t size, std::shared_ptr<const WaveBytes>& out) {
    try {
        auto block = std::make_shared<WaveBytes>();
        block->data.reset(new uint8_t[static_cast<size_t>(size)]);
        block->size = static_cast<size_t>(size);
        std::memcpy(block->data.get(), bytes, block->size);
        out = std::move(block);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A private copy of the caller's block: it may be freed as soon as the load returns. The
// block is checked where it is first, and only the bytes the sound needs are kept, so a
// large block around a small file is neither copied nor held whole. A block the reader
// refuses is not copied at all: the caller reads the failure from the block itself.
HRESULT CopyBlock(const void* bytes, uint64_t size, std::shared_ptr<const WaveBytes>& out) {
    if (!bytes) return E_POINTER;
    if ((size >> 32) != 0) return E_FAIL;
    const auto* base = static_cast<const uint8_t*>(bytes);
    WaveFileData inPlace;
    if (FAILED(ParseWaveBuffer(base, static_cast<size_t>(size), &inPlace))) return S_FALSE;
    const uint64_t needed = NeededBytes(base, size, inPlace);
    HRESULT hr = CopyPrefix(base, needed, out);
    if (FAILED(hr) || needed == size) return hr;
    WaveFileData copied;
    if (SUCCEEDED(ParseWaveBuffer(out->data.get(), out->size, &copied)) && SameSound(inPlace, copied))
        return S_OK;
    return CopyPrefix(base, size, out);
}

}  // namespace

SoundEffect::SoundEffect(AudioEngine* engine, const brellow::platform::PathChar* waveFileName)
    : SoundEffect(engine, Source{false, waveFileName, nullptr, 0, nullptr}) {}

SoundEffect::SoundEffect(AudioEngine* engine, const void* bytes, uint64_t size)
    : SoundEffect(engine, Source{true, nullptr, bytes, size, nullptr}) {}

SoundEffect::SoundEffect(AudioEngine* engine, std::shared_ptr<const WaveBytes> bytes)
    : SoundEffect(engine, Source{true, nullptr, nullptr, bytes ? bytes->size : 0, bytes}) {}

SoundEffect::SoundEffect(AudioEngine* engine, const Source& source)
    : pImpl(std::make_unique<Impl>(engine)) {
    LoadFailure failure;
    failure.memory = source.memory;
    failure.fileName = source.memory ? nullptr : source.fileName;
    auto fail = [&](Stage stage, LoadStep step, HRESULT code, const uint8_t* bytes, uint64_t size) {
        failure.step = step;
        failure.hr = code;
        failure.bytes = bytes;
        failure.size = size;
        FailConstruction(stage, failure, source.memory, source.size);
    };
    // Without an engine there is nothing to register with.
    if (!engine) fail(Stage::Initialize, LoadStep::Accept, E_INVALIDARG, nullptr, 0);
    engine->AttachNotify(pImpl.get(), false);

    std::unique_ptr<uint8_t[]> waveFile;
    std::shared_ptr<const WaveBytes> shared = source.shared;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    HRESULT hr = S_OK;
    bool refusedInPlace = false;
    if (!source.memory) {
        uint32_t bytesRead = 0;
        hr = ReadFileContents(source.fileName, waveFile, bytesRead);
        bytes = waveFile.get();
        size = bytes ? bytesRead : 0;
        if (SUCCEEDED(hr) && !bytes) hr = E_POINTER;
    } else {
        size = source.size;
        if (!shared) hr = CopyBlock(source.bytes, source.size, shared);
        if (hr == S_FALSE) {
            // Refused where it is: the parse below reads the failure from the caller's block.
            hr = S_OK;
            refusedInPlace = true;
            bytes = static_cast<const uint8_t*>(source.bytes);
        } else {
            if (SUCCEEDED(hr) && !shared) hr = E_POINTER;
            if (SUCCEEDED(hr)) {
                bytes = shared->data.get();
                size = shared->size;
            }
        }
    }
    if (FAILED(hr)) fail(Stage::Load, LoadStep::Read, hr, bytes, size);

    WaveFileData data;
    hr = ParseWaveBuffer(bytes, static_cast<size_t>(size), &data);
    // Never kept: the caller's block may go once the load returns.
    if (refusedInPlace && SUCCEEDED(hr)) hr = E_FAIL;
    if (FAILED(hr)) fail(Stage::Load, LoadStep::Parse, hr, bytes, size);

    Impl& impl = *pImpl;
    // Formats the platform does not take become audio it does, here and once.
    hr = DecodeForPlatform(data, impl.decoded, failure);
    if (FAILED(hr)) fail(Stage::Initialize, failure.step, hr, bytes, size);
    if (impl.decoded.samples) {
        impl.fileFormatTag = EffectiveFormatTag(data.format);
        impl.fileBitsPerSample = data.format->wBitsPerSample;
        data.format = &impl.decoded.format;
        data.formatBytes = sizeof(WAVEFORMATEX);
        data.sampleData = impl.decoded.samples.get();
        data.sampleDataBytes = impl.decoded.bytes;
    }

    if (!ValidateWaveFormat(data.format) || !data.sampleData || data.sampleDataBytes == 0 ||
        !bytes) {
        hr = E_INVALIDARG;
    } else {
        switch (EffectiveFormatTag(data.format)) {
            case WAVE_FORMAT_PCM:
            case WAVE_FORMAT_ADPCM:
            case WAVE_FORMAT_IEEE_FLOAT:
                hr = S_OK;
                break;
            case WAVE_FORMAT_WMAUDIO2:
            case WAVE_FORMAT_WMAUDIO3:
                // Its packet table was checked against its data in DecodeForPlatform.
                if (data.seekEntryCount == 0 || !data.seekTable) {
                    hr = E_FAIL;
                } else {
                    hr = S_OK;
                    impl.seekEntryCount = data.seekEntryCount;
                    impl.seekTable = data.seekTable;
                }
                break;
            default:
                hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
                break;
        }
    }
    if (FAILED(hr)) fail(Stage::Initialize, LoadStep::Accept, hr, bytes, size);

    // A decoded sound keeps only its decoded audio (and, loaded from memory, the block a
    // reload reads again).
    if (!impl.decoded.samples) impl.waveFile = std::move(waveFile);
    impl.sharedBytes = std::move(shared);
    impl.format = data.format;
    if (data.formatBytes < sizeof(WAVEFORMATEX)) {
        std::memcpy(&impl.completeFormat, data.format, data.formatBytes);
        impl.completeFormat.cbSize = 0;
        impl.format = &impl.completeFormat;
    }
    impl.sampleData = data.sampleData;
    impl.sampleDataBytes = data.sampleDataBytes;
    impl.loopBeginSample = data.loopBeginSample;
    impl.loopSampleCount = data.loopSampleCount;

    // Asked of the whole record. xWMA is left to its own path: where the platform cannot
    // decode it, it is decoded at load before it gets here.
    if (!impl.IsXwma()) {
        if (const char* refusal = brellow::platform::SourceFormatRefusal(impl.format)) {
            failure.detail = refusal;
            fail(Stage::Initialize, LoadStep::Accept, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
                 bytes, size);
        }
    }
}

SoundEffect::~SoundEffect() {
    AudioEngine* engine = pImpl->engine;
    pImpl->Shutdown();
    // Buffers of this sound may still be queued or about to be reported on the audio
    // thread; the engine keeps the record (and the audio it reads) until none is.
    if (engine && pImpl->PendingOneShots() != 0)
        engine->RetireSound(std::unique_ptr<IVoiceNotify>(pImpl.release()));
}

BRELLOW_HOT void SoundEffect::PlayOneShot(float volume, float pitch, float pan, uint64_t player) {
    Impl& impl = *pImpl;
    if (!impl.engine) return;

    // What this play sets itself; a reused voice need not be reset to defaults for it.
    uint32_t following = 0;
    if (Differs(volume, 1.0f)) following |= kAdjustedVolume;
    if (Differs(pitch, 0.0f)) following |= kAdjustedFrequencyRatio;
    OutputMatrix matrix;
    const uint32_t sourceChannels = impl.format->nChannels;
    const bool panned = Differs(pan, 0.0f) &&
                        BuildOutputMatrix(pan, sourceChannels, impl.engine->OutputChannelCount(), matrix);
    if (panned) following |= kAdjustedOutputMatrix;

    IXAudio2SourceVoice* voice = nullptr;
    impl.engine->AcquireVoice(impl.format, 0, true, &voice, following);
    if (!voice) return;

    // A failure gives the voice back itself.
    StartOneShot(impl, voice, volume, pitch, panned ? matrix.data() : nullptr, player);
}

std::unique_ptr<SoundEffectInstance> SoundEffect::MakeInstance() {
    Impl& impl = *pImpl;
    if (!impl.engine) return nullptr;
    auto instance = std::make_unique<SoundEffectInstance>(impl.engine, this);
    impl.instances.push_back(instance->GetImpl());
    return instance;
}

const WAVEFORMATEX* SoundEffect::SourceFormat() const noexcept { return pImpl->format; }

bool SoundEffect::DescribeBuffer(XAUDIO2_BUFFER& buffer, XAUDIO2_BUFFER_WMA& wma) const noexcept {
    const Impl& impl = *pImpl;
    buffer = XAUDIO2_BUFFER{};
    wma = XAUDIO2_BUFFER_WMA{};
    buffer.AudioBytes = impl.sampleDataBytes;
    buffer.pAudioData = impl.sampleData;
    // The file's region is outside input: the platform reads wherever it points.
    const LoopRegion loop =
        FitLoopRegion(impl.format, impl.sampleDataBytes, impl.loopBeginSample, impl.loopSampleCount);
    buffer.LoopBegin = loop.begin;
    buffer.LoopLength = loop.length;
    if (!impl.IsXwma()) return false;
    wma.pDecodedPacketCumulativeBytes = impl.seekTable;
    wma.PacketCount = impl.seekEntryCount;
    return true;
}

void SoundEffect::ForgetInstance(IVoiceNotify* instance) noexcept {
    auto& list = pImpl->instances;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == instance) {
            list.erase(it);
            return;
        }
    }
}

BRELLOW_HOT bool SoundEffect::HasEngine() const noexcept { return pImpl->engine != nullptr; }

uint32_t SoundEffect::PendingOneShots() const noexcept {
    return pImpl->PendingOneShots();
}

std::shared_ptr<const WaveBytes> SoundEffect::SharedBytes() const noexcept {
    return pImpl->sharedBytes;
}

}  // namespace DirectX
