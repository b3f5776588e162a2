#include "sound/sound_internal.h"

#include "wave/loop_region.h"
#include "wave/wav_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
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

[[noreturn]] void FailConstruction(Stage stage, HRESULT hr,
                                   const brellow::platform::PathChar* fileName) {
    const bool load = stage == Stage::Load;
    TraceDiagnostic(load ? "ERROR: SoundEffect failed (%08X) to load from .wav file \"%ls\"\n"
                         : "ERROR: SoundEffect failed (%08X) to intialize from .wav file \"%ls\"\n",
                    static_cast<unsigned int>(hr), static_cast<const void*>(fileName));
    char head[64];
    std::snprintf(head, sizeof(head), "SoundEffect failed (%08X) to %s from .wav file \"",
                  static_cast<unsigned int>(hr), load ? "load" : "intialize");
    throw detailed_failure("SoundEffect", hr, head + PathForMessage(fileName) + "\"");
}

}  // namespace

SoundEffect::Impl::~Impl() {
    // Only a sound whose construction failed still has its engine here.
    if (engine) engine->DetachNotify(this, true, false);
}

void SoundEffect::Impl::Shutdown() noexcept {
    for (IVoiceNotify* instance : instances) instance->NotifyParentDestroyed();
    instances.clear();
    if (engine) {
        engine->DetachNotify(this, true, false);
        engine = nullptr;
    }
}

bool SoundEffect::Impl::IsXwma() const noexcept {
    const uint32_t tag = EffectiveFormatTag(format);
    return tag == WAVE_FORMAT_WMAUDIO2 || tag == WAVE_FORMAT_WMAUDIO3;
}

// Saturates at zero: a report can come after teardown cleared the count.
void SoundEffect::Impl::NotifyBufferEnd() {
    uint32_t pending = oneShots.load(std::memory_order_relaxed);
    while (pending != 0 &&
           !oneShots.compare_exchange_weak(pending, pending - 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
    }
}

// A reused voice may already hold the value a play asks for: then nothing is sent.
static void SetLevel(SoundEffect::Impl& impl, IXAudio2SourceVoice* voice, uint32_t adjustment,
                     const float* values, size_t count, HRESULT (*send)(IXAudio2SourceVoice*,
                                                                         const float*, uint32_t,
                                                                         uint32_t)) {
    AudioEngine& engine = *impl.engine;
    if (!engine.OneShotLevelDue(voice, adjustment, values, count)) return;
    const HRESULT hr = send(voice, values, impl.format->nChannels, engine.OutputChannelCount());
    if (FAILED(hr)) {
        engine.NoteOneShotAdjusted(voice, adjustment);  // what the voice holds is unknown now
        throw com_exception(hr);
    }
}

static void StartOneShot(SoundEffect::Impl& impl, IXAudio2SourceVoice* voice, float volume,
                         float pitch, const float* panMatrix) {
    if (Differs(volume, 1.0f)) {
        SetLevel(impl, voice, kAdjustedVolume, &volume, 1,
                 [](IXAudio2SourceVoice* v, const float* value, uint32_t, uint32_t) {
                     return v->SetVolume(*value, XAUDIO2_COMMIT_NOW);
                 });
    }
    if (Differs(pitch, 0.0f)) {
        const float ratio = std::pow(2.0f, pitch);
        SetLevel(impl, voice, kAdjustedFrequencyRatio, &ratio, 1,
                 [](IXAudio2SourceVoice* v, const float* value, uint32_t, uint32_t) {
                     return v->SetFrequencyRatio(*value, XAUDIO2_COMMIT_NOW);
                 });
    }
    if (panMatrix) {
        SetLevel(impl, voice, kAdjustedOutputMatrix, panMatrix,
                 static_cast<size_t>(impl.format->nChannels) * impl.engine->OutputChannelCount(),
                 [](IXAudio2SourceVoice* v, const float* matrix, uint32_t sources,
                    uint32_t outputs) {
                     return v->SetOutputMatrix(nullptr, sources, outputs, matrix,
                                               XAUDIO2_COMMIT_NOW);
                 });
    }

    ThrowOnFailure(voice->Start(0, XAUDIO2_COMMIT_NOW));

    XAUDIO2_BUFFER buffer = {};
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    buffer.AudioBytes = impl.sampleDataBytes;
    buffer.pAudioData = impl.sampleData;
    buffer.pContext = static_cast<IVoiceNotify*>(&impl);
    XAUDIO2_BUFFER_WMA wma = {};
    const bool xwma = impl.IsXwma();
    if (xwma) {
        wma.pDecodedPacketCumulativeBytes = impl.seekTable;
        wma.PacketCount = impl.seekEntryCount;
    }

    // Counted before the submission: the buffer can end before SubmitSourceBuffer returns.
    impl.oneShots.fetch_add(1, std::memory_order_acq_rel);
    if (FAILED(voice->SubmitSourceBuffer(&buffer, xwma ? &wma : nullptr))) {
        impl.NotifyBufferEnd();
        throw std::runtime_error("SubmitSourceBuffer");
    }
}

SoundEffect::SoundEffect(AudioEngine* engine, const brellow::platform::PathChar* waveFileName)
    : pImpl(std::make_unique<Impl>(engine)) {
    // Without an engine there is nothing to register with.
    if (!engine) FailConstruction(Stage::Initialize, E_INVALIDARG, waveFileName);
    engine->AttachNotify(pImpl.get(), false);

    std::unique_ptr<uint8_t[]> waveFile;
    WaveFileData data;
    HRESULT hr = LoadWaveFile(waveFileName, waveFile, &data);
    if (FAILED(hr)) FailConstruction(Stage::Load, hr, waveFileName);

    Impl& impl = *pImpl;
    if (!ValidateWaveFormat(data.format) || !data.sampleData || data.sampleDataBytes == 0 ||
        !waveFile) {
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
    if (FAILED(hr)) FailConstruction(Stage::Initialize, hr, waveFileName);

    impl.waveFile = std::move(waveFile);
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
}

SoundEffect::~SoundEffect() {
    AudioEngine* engine = pImpl->engine;
    pImpl->Shutdown();
    // Buffers of this sound may still be queued or about to be reported on the audio
    // thread; the engine keeps the record (and the audio it reads) until none is.
    if (engine && pImpl->oneShots.load(std::memory_order_acquire) != 0)
        engine->RetireSound(std::unique_ptr<IVoiceNotify>(pImpl.release()));
}

void SoundEffect::PlayOneShot(float volume, float pitch, float pan) {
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

    try {
        StartOneShot(impl, voice, volume, pitch, panned ? matrix.data() : nullptr);
    } catch (...) {
        // Nothing is queued on the voice, so no buffer end will make it idle again.
        impl.engine->AbandonOneShot(voice);
        throw;
    }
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

bool SoundEffect::HasEngine() const noexcept { return pImpl->engine != nullptr; }

uint32_t SoundEffect::PendingOneShots() const noexcept {
    return pImpl->oneShots.load(std::memory_order_acquire);
}

}  // namespace DirectX
