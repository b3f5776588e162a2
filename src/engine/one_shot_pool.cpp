#include "engine/engine_impl.h"

#include "platform/hot_path.h"
#include "wave/wave_format.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace DirectX {

namespace {

uint16_t ReadU16(const void* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

// The bytes that make up a record: plain PCM and float records may lack cbSize.
size_t FormatRecordBytes(const WAVEFORMATEX* format) {
    const uint32_t tag = format->wFormatTag;
    return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT ? 16u : 18u + format->cbSize;
}

uint32_t ComputeFormatKey(const WAVEFORMATEX* format) {
    const uint32_t channels = format->nChannels;
    if (channels > 127) return 0;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        auto ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        const uint32_t valid = ext->Samples.wValidBitsPerSample;
        if (valid != 0 && valid != format->wBitsPerSample) return 0;
        const uint32_t mask = ext->dwChannelMask;
        if (mask != 0 && mask != ChannelMaskForCount(channels)) return 0;
    }
    switch (EffectiveFormatTag(format)) {
        case WAVE_FORMAT_PCM:
            return ((format->wBitsPerSample & 0xFFu) << 16) | (channels << 9) | WAVE_FORMAT_PCM;
        case WAVE_FORMAT_ADPCM: {
            const uint32_t samplesPerBlock =
                ReadU16(reinterpret_cast<const uint8_t*>(format) + sizeof(WAVEFORMATEX));
            return (samplesPerBlock << 16) | (channels << 9) | WAVE_FORMAT_ADPCM;
        }
        case WAVE_FORMAT_IEEE_FLOAT:
            if (format->wBitsPerSample != 32) return 0;
            return (32u << 16) | (channels << 9) | WAVE_FORMAT_IEEE_FLOAT;
        default:
            return 0;
    }
}

// Where reuse looks for an idle voice: the key, or for unkeyed formats a hash of the
// record, whose bytes are then compared.
uint64_t ReuseClass(uint32_t key, const uint8_t* bytes, size_t size) {
    if (key != 0) return key;
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h | (1ull << 63);
}

}  // namespace

namespace engine_detail {

// The format a keyed voice is created from: the class's canonical record at 44100 Hz.
void BuildCanonicalFormat(uint32_t key, const WAVEFORMATEX* format, int rate,
                          uint8_t (&canonical)[64]) {
    std::memset(canonical, 0, sizeof(canonical));
    auto wfx = reinterpret_cast<WAVEFORMATEX*>(canonical);
    const int channels = format->nChannels;
    switch (key & 0x1FF) {
        case WAVE_FORMAT_PCM:
            MakePcmFormat(wfx, rate, channels, format->wBitsPerSample);
            break;
        case WAVE_FORMAT_ADPCM:
            MakeAdpcmFormat(canonical, sizeof(canonical), rate, channels, key >> 16);
            break;
        default:
            MakeFloatFormat(wfx, rate, channels);
            break;
    }
}

}  // namespace engine_detail

void AudioEngine::Impl::CollectIdle(uint64_t nowMs,
                                     std::vector<std::unique_ptr<OneShotEntry>>* victims) {
    OneShotEntry* entry = idleHead.exchange(nullptr, std::memory_order_acquire);
    // The stack is newest first; number it so that the oldest gets the lowest order. The
    // walk is the only read of the lines the audio thread wrote; each entry is pushed at
    // most once, so the list never holds more than the engine's voices.
    OneShotEntry* walked[kOneShotVoiceLimit];
    size_t count = 0;
    for (; entry && count < kOneShotVoiceLimit; entry = entry->nextIdle) walked[count++] = entry;
    uint64_t order = idleCount + count;
    idleCount = order;
    uint64_t lastClass = 0;
    std::vector<OneShotEntry*>* list = nullptr;
    bool disposed = false;
    for (size_t i = 0; i < count; ++i) {
        OneShotEntry* idle = walked[i];
        if (idle->resampled) {
            if (!victims) {
                disposed |= Dispose(idle);
            } else if (idle == lastOneShot) {
                idle->PushIdle();  // the host's to forget first
            } else {
                victims->push_back(Unlist(idle));  // room was reserved
            }
            continue;
        }
        idle->idleOrder = order--;
        idle->idleSinceMs = nowMs;
        if (!list || idle->reuseClass != lastClass) {
            lastClass = idle->reuseClass;
            list = &reusable[lastClass];
        }
        list->push_back(idle);
    }
    // One hand-over for the batch: each takes the keeper's lock.
    if (disposed) keeper.Dispose(pendingDisposal);
    // Only a list past its bound could leave some: they wait for the next collection.
    while (entry) {
        OneShotEntry* next = entry->nextIdle;
        entry->PushIdle();
        entry = next;
    }
}

// The keeper's thread, every few milliseconds while plays come: what the audio thread
// gave back is sorted there, so that a play that takes a fresh voice reads none of it. A
// play in progress is not waited for; it collects itself when it needs to.
void AudioEngine::Impl::CollectIdleOffPlayPath(uint64_t nowMs) noexcept {
    if (!idleHead.load(std::memory_order_relaxed)) return;
    std::vector<std::unique_ptr<OneShotEntry>> victims;
    try {
        victims.reserve(kOneShotVoiceLimit);
    } catch (...) {
        return;
    }
    {
        std::unique_lock<SpinLock> hold(poolLock, std::try_to_lock);
        if (!hold.owns_lock() || !xaudio2) return;
        CollectIdle(nowMs, &victims);
    }
    if (poolLock.TakeWaited()) std::this_thread::yield();
    for (auto& entry : victims) entry->voice->DestroyVoice();
}

// The voice that has been idle longest, of any class, taken out of the idle lists.
OneShotEntry* AudioEngine::Impl::TakeOldestIdle() noexcept {
    std::vector<OneShotEntry*>* from = nullptr;
    size_t at = 0;
    for (auto& [reuseClass, idle] : reusable) {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (!from || idle[i]->idleOrder < (*from)[at]->idleOrder) {
                from = &idle;
                at = i;
            }
        }
    }
    if (!from) return nullptr;
    OneShotEntry* oldest = (*from)[at];
    from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
    return oldest;
}

namespace {
std::atomic<uint64_t> g_trimAfterMs{IdleTrimPolicy{}.afterMs};
std::atomic<size_t> g_keptPerClass{IdleTrimPolicy{}.keptPerClass};
}  // namespace

namespace engine_detail {
IdleTrimPolicy CurrentIdleTrimPolicy() noexcept {
    IdleTrimPolicy policy;
    policy.afterMs = g_trimAfterMs.load(std::memory_order_relaxed);
    policy.keptPerClass = g_keptPerClass.load(std::memory_order_relaxed);
    return policy;
}
}  // namespace engine_detail

namespace testing {
void SetIdleTrimPolicy(uint64_t afterMs, size_t keptPerClass) noexcept {
    g_trimAfterMs.store(afterMs, std::memory_order_relaxed);
    g_keptPerClass.store(keptPerClass, std::memory_order_relaxed);
}
}  // namespace testing

// Only idle voices are taken: those in the idle lists (after collecting what the audio
// thread pushed), never the one the host played last, whose record it may still read.
// The voices are destroyed once the lock is released, so a play waits for list work only.
TrimOutlook AudioEngine::Impl::TrimIdle(uint64_t nowMs, bool wait, size_t* destroyed) noexcept {
    if (destroyed) *destroyed = 0;
    const IdleTrimPolicy policy = CurrentIdleTrimPolicy();
    std::vector<std::unique_ptr<OneShotEntry>> victims;
    try {
        victims.reserve(kOneShotVoiceLimit + policy.batch);
    } catch (...) {
        return TrimOutlook::Later;
    }
    TrimOutlook outlook = TrimOutlook::Settled;
    {
        std::unique_lock<SpinLock> hold(poolLock, std::defer_lock);
        if (wait)
            hold.lock();
        else if (!hold.try_lock())
            return TrimOutlook::Later;
        if (!xaudio2) return TrimOutlook::Settled;
        if (idleHead.load(std::memory_order_relaxed)) CollectIdle(nowMs, &victims);
        size_t trimmed = 0, kept = 0;
        for (auto it = reusable.begin(); it != reusable.end();) {
            auto& idle = it->second;
            // Plays take from the back: the front has gone untaken longest. The voice played
            // last counts as one of those kept.
            size_t candidates =
                idle.size() > policy.keptPerClass ? idle.size() - policy.keptPerClass : 0;
            size_t write = 0;
            for (size_t i = 0; i < idle.size(); ++i) {
                OneShotEntry* entry = idle[i];
                const bool protectedEntry = entry == lastOneShot || candidates == 0;
                if (!protectedEntry) --candidates;
                if (!protectedEntry && trimmed < policy.batch &&
                    nowMs >= entry->idleSinceMs + policy.afterMs) {
                    victims.push_back(Unlist(entry));
                    ++trimmed;
                    continue;
                }
                if (protectedEntry) ++kept;
                idle[write++] = entry;
            }
            idle.resize(write);
            if (idle.empty())
                it = reusable.erase(it);
            else
                ++it;
        }
        if (trimmed == policy.batch && policy.batch != 0)
            outlook = TrimOutlook::Due;
        else if (liveOneShots > kept)
            outlook = TrimOutlook::Later;  // voices playing, or idle ones not yet due
    }
    if (!wait && poolLock.TakeWaited()) std::this_thread::yield();
    for (auto& entry : victims) entry->voice->DestroyVoice();
    if (destroyed) *destroyed = victims.size();
    return outlook;
}

// An idle entry (no buffer queued, so no callback can come for it) leaves the list.
void AudioEngine::Impl::DestroyEntry(OneShotEntry* entry) noexcept {
    entry->voice->DestroyVoice();
    if (lastOneShot == entry) lastOneShot = nullptr;
    // A class with no idle voice left keeps no slot, so that a session of ever new
    // formats does not grow the map.
    auto idle = reusable.find(entry->reuseClass);
    if (idle != reusable.end() && idle->second.empty()) reusable.erase(idle);
    Unlist(entry);
}

std::unique_ptr<OneShotEntry> AudioEngine::Impl::Unlist(OneShotEntry* entry) noexcept {
    // A voice paused by PauseOneShots whose sound went is not there to resume.
    if (!pausedOneShots.empty())
        pausedOneShots.erase(std::remove(pausedOneShots.begin(), pausedOneShots.end(), entry->voice),
                             pausedOneShots.end());
    std::unique_ptr<OneShotEntry> owned = std::move(oneShots[entry->listIndex]);
    --liveOneShots;
    // Holes are closed once they are most of the list: amortised, and order is kept.
    if (++listHoles > 64 && listHoles * 2 > oneShots.size()) {
        oneShots.erase(std::remove(oneShots.begin(), oneShots.end(), nullptr), oneShots.end());
        for (size_t i = 0; i < oneShots.size(); ++i) oneShots[i]->listIndex = i;
        listHoles = 0;
    }
    return owned;
}

void AudioEngine::Impl::List(std::unique_ptr<OneShotEntry> entry) {
    entry->listIndex = oneShots.size();
    oneShots.push_back(std::move(entry));
    ++liveOneShots;
}

// An idle voice that resampled goes to the keeper, which destroys it off the play path.
// True when it waits in pendingDisposal to be handed over.
bool AudioEngine::Impl::Dispose(OneShotEntry* entry) noexcept {
    if (lastOneShot == entry) lastOneShot = nullptr;
    std::unique_ptr<OneShotEntry> owned = Unlist(entry);
    // With no keeper (none may run, or none could be started) the host destroys it.
    if (!keeper.Running()) {
        owned->voice->DestroyVoice();
        return false;
    }
    try {
        pendingDisposal.push_back(std::move(owned));
    } catch (...) {
        owned->voice->DestroyVoice();
        return false;
    }
    return true;
}

OneShotEntry* AudioEngine::Impl::TakeIdle(uint64_t reuseClass, const WAVEFORMATEX* format,
                                          size_t formatSize) {
    if (OneShotEntry* entry = TakeCollected(reuseClass, format, formatSize)) return entry;
    // The stack is the audio thread's memory: it is read only when the host has no idle
    // voice of the class left.
    if (!idleHead.load(std::memory_order_relaxed)) return nullptr;
    CollectIdle(brellow::platform::CoarseMilliseconds());
    return TakeCollected(reuseClass, format, formatSize);
}

BRELLOW_HOT
OneShotEntry* AudioEngine::Impl::TakeCollected(uint64_t reuseClass, const WAVEFORMATEX* format,
                                               size_t formatSize) {
    auto found = reusable.find(reuseClass);
    if (found == reusable.end()) return nullptr;
    auto& idle = found->second;
    for (size_t i = idle.size(); i-- > 0;) {
        OneShotEntry* entry = idle[i];
        if (entry->key == 0 &&
            (entry->formatBytes.size() != formatSize ||
             std::memcmp(entry->formatBytes.data(), format, formatSize) != 0))
            continue;  // a different record with the same hash
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        if (entry->levelsUnknown.load(std::memory_order_relaxed)) {
            entry->levelsUnknown.store(false, std::memory_order_relaxed);
            entry->heldVolume = entry->heldPitch = std::numeric_limits<float>::quiet_NaN();
            entry->heldMatrixCount = 0;
        }
        return entry;
    }
    return nullptr;
}

void AudioEngine::Impl::RestoreDefaults(OneShotEntry& entry, uint32_t following) {
    // What the caller sets anyway stays marked until it has.
    const uint32_t changed = entry.adjustments & ~following;
    if (changed & kAdjustedVolume) ThrowOnFailure(entry.voice->SetVolume(1.0f, XAUDIO2_COMMIT_NOW));
    if (changed & kAdjustedFrequencyRatio)
        ThrowOnFailure(entry.voice->SetFrequencyRatio(1.0f, XAUDIO2_COMMIT_NOW));
    if (changed & kAdjustedOutputMatrix) {
        const auto& matrix = defaultMatrix[entry.sourceChannels];
        ThrowOnFailure(entry.voice->SetOutputMatrix(
            nullptr, entry.sourceChannels,
            static_cast<UINT32>(matrix.size() / entry.sourceChannels), matrix.data(),
            XAUDIO2_COMMIT_NOW));
    }
    entry.adjustments &= following;
}

BRELLOW_HOT
void AudioEngine::Impl::AcquireOneShot(const WAVEFORMATEX* format, uint32_t flags,
                                       IXAudio2SourceVoice** voice, uint32_t following) {
    if (flags & 0x7) throw std::runtime_error("Invalid flags for one-shot voice");

    if (!retired.empty()) ReapRetired(false);
    if (!pendingDisposal.empty()) keeper.Dispose(pendingDisposal);

    const uint32_t key = ComputeFormatKey(format);
    const size_t formatSize = key ? 0 : FormatRecordBytes(format);
    const uint64_t reuseClass =
        ReuseClass(key, reinterpret_cast<const uint8_t*>(format), formatSize);
    // At the output's own rate and pitch 0 no resampling runs, and any voice plays the
    // file's samples exactly; otherwise this voice is not reused after this play.
    const bool resamples = keepsResamplerState &&
                           (format->nSamplesPerSec != masterRate || (following & kAdjustedFrequencyRatio));

    auto reuse = [&](OneShotEntry* idle) {
        try {
            // A voice already at the sound's rate is left as it is.
            if (key != 0 && idle->sampleRate != format->nSamplesPerSec) {
                const HRESULT hr = idle->voice->SetSourceSampleRate(format->nSamplesPerSec);
                if (FAILED(hr)) throw std::runtime_error("SetSourceSampleRate");
                idle->sampleRate = format->nSamplesPerSec;
            }
            if (idle->adjustments & ~following) RestoreDefaults(*idle, following);
        } catch (...) {
            idle->PushIdle();
            throw;
        }
        idle->resampled = resamples;
        lastOneShot = idle;
        *voice = idle->voice;
    };
    // A play that resamples plays a voice that never did: the keeper's stock serves it
    // without reading what the audio thread gave back, which the keeper sorts itself.
    // Those lines, last written on the audio thread, and the used voices' disposal were
    // the slow part of such a play. With no stock the play collects, as any other does.
    const bool stockFirst = resamples && keeper.Running();
    OneShotEntry* idle = stockFirst ? TakeCollected(reuseClass, format, formatSize)
                                    : TakeIdle(reuseClass, format, formatSize);
    if (!idle && stockFirst && liveOneShots + 1 >= maxVoiceOneshots)
        idle = TakeIdle(reuseClass, format, formatSize);
    if (idle) {
        reuse(idle);
        return;
    }

    // A full list makes room by replacing the voice idle longest, whatever its format:
    // the bound limits what plays at once, not which formats may play. The old voice
    // goes only once the new one is in the list, so a failure leaves the pool as it was.
    struct Replaced {
        Impl& impl;
        OneShotEntry* entry = nullptr;
        ~Replaced() {
            // Back where it came from: that list has room for it, so this cannot throw.
            if (entry) impl.reusable[entry->reuseClass].push_back(entry);
        }
    } replaced{*this};
    if (liveOneShots + 1 >= maxVoiceOneshots) {
        if (idleHead.load(std::memory_order_relaxed))
            CollectIdle(brellow::platform::CoarseMilliseconds());
        replaced.entry = TakeOldestIdle();
        if (!replaced.entry) {
            ++droppedOneShots;
            return;
        }
    }

    // A fresh voice: made off the play path when there is one, else here.
    std::unique_ptr<OneShotEntry> entry = keeper.Take(reuseClass, key, format, formatSize);
    if (!entry && stockFirst && !replaced.entry) {
        if ((idle = TakeIdle(reuseClass, format, formatSize))) {
            reuse(idle);
            return;
        }
    }
    IXAudio2SourceVoice* created = nullptr;
    if (entry) {
        created = entry->voice;
        if (key != 0 && entry->sampleRate != format->nSamplesPerSec) {
            const HRESULT hr = created->SetSourceSampleRate(format->nSamplesPerSec);
            if (FAILED(hr)) {
                created->DestroyVoice();
                throw std::runtime_error("SetSourceSampleRate");
            }
            entry->sampleRate = format->nSamplesPerSec;
        }
    } else {
        entry = std::make_unique<OneShotEntry>();
        entry->shared = &voiceCallback;
        entry->idleHead = &idleHead;
        entry->key = key;
        entry->reuseClass = reuseClass;
        entry->sourceChannels = format->nChannels;
        if (key != 0) {
            alignas(8) uint8_t canonical[64];
            BuildCanonicalFormat(key, format, static_cast<int>(defaultSampleRate), canonical);
            HRESULT hr = xaudio2->CreateSourceVoice(&created, reinterpret_cast<WAVEFORMATEX*>(canonical), 0,
                                                    kMaxFrequencyRatio, entry.get(), nullptr, nullptr);
            if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
            hr = created->SetSourceSampleRate(format->nSamplesPerSec);
            if (FAILED(hr)) {
                created->DestroyVoice();
                throw std::runtime_error("SetSourceSampleRate");
            }
            entry->sampleRate = format->nSamplesPerSec;
        } else {
            entry->formatBytes.assign(reinterpret_cast<const uint8_t*>(format),
                                      reinterpret_cast<const uint8_t*>(format) + formatSize);
            const HRESULT hr = xaudio2->CreateSourceVoice(&created, format, 0, kMaxFrequencyRatio,
                                                          entry.get(), nullptr, nullptr);
            if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
        }
        entry->voice = created;
    }
    entry->resampled = resamples;

    try {
        // The default matrix is what a reused voice gets back after a panned play.
        const uint32_t channels = entry->sourceChannels;
        if ((channels == 1 || channels == 2) && masterChannels > 0 &&
            defaultMatrix[channels].empty()) {
            std::vector<float> matrix(static_cast<size_t>(channels) * masterChannels, 0.0f);
            // Named: some platforms answer only for a destination they are given.
            created->GetOutputMatrix(masteringVoice, channels, masterChannels, matrix.data());
            if (std::all_of(matrix.begin(), matrix.end(), [](float v) { return v == 0.0f; })) {
                // No answer: restoring zeros would silence the voice. The centre of the
                // pan law is what a fresh voice plays with where the platform answers.
                float centre[kPanMatrixEntries] = {};
                BuildPanMatrix(0.0f, channels, centre);
                std::copy_n(centre, std::min(matrix.size(), kPanMatrixEntries), matrix.begin());
            }
            defaultMatrix[channels] = std::move(matrix);
        }
        OneShotEntry* raw = entry.get();
        List(std::move(entry));
        lastOneShot = raw;
    } catch (...) {
        if (entry) created->DestroyVoice();
        throw;
    }
    if (replaced.entry) {
        DestroyEntry(replaced.entry);
        replaced.entry = nullptr;
    }
    *voice = created;
}

}  // namespace DirectX
