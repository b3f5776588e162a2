/*
 * Runs the audio output and the voices that play on it. OpenOutput builds the XAudio2 engine,
 * mastering voice and 3D audio state, and CloseOutput takes them down in a fixed order; without a
 * device the engine object exists but stays silent. A one-shot gets a pooled voice from
 * AcquireVoice, and StartOneShot then either queues it for the audio thread, which drains the
 * queue at the start of a pass, or plays it directly on the calling thread. The last acquired pool
 * entry links these steps, so levels are set and the play started before another one-shot is
 * acquired. The count of passes also shows whether the output still runs. The pool is guarded by
 * poolLock, while master volume and the pause flag are shared by all engines.
 */
#include "engine/audio_engine.h"

#include "engine/engine_impl.h"
#include "platform/hot_path.h"
#include "wave/wave_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace DirectX {

// Discards the message, so a failure has to reach the host through an exception or a return value,
// as it does in the constructor.
void TraceDiagnostic(const char*, ...) noexcept {}

const char* com_exception::what() const noexcept {
    static char text[64] = {};
    std::snprintf(text, sizeof(text), "Failure with HRESULT of %08X",
                  static_cast<unsigned int>(result));
    return text;
}

namespace engine_detail {
// Static rather than per engine: a sink set through SetFailureSink stays in place when one engine
// replaces another.
OneShotFailureSink g_failureSink = nullptr;
}  // namespace engine_detail

// snprintf cuts the text at 95 characters plus the terminator, so a long call name shortens the
// message instead of overrunning the buffer.
std::string DescribeOneShotFailure(const char* call, HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof(text), "One-shot did not play: %s failed with HRESULT %08X", call,
                  static_cast<unsigned int>(hr));
    return text;
}

// The description is copied into the exception's own array, so it does not depend on the temporary
// string, which is gone at the end of the statement.
one_shot_failure::one_shot_failure(const char* call, HRESULT hr) : com_exception(hr) {
    std::snprintf(text, sizeof(text), "%s", DescribeOneShotFailure(call, hr).c_str());
}

// Runs on the audio thread at the start of a pass. The pass is counted first, then the queued
// one-shots are applied, so their buffers are submitted and started from here and not from the
// host's thread.
void EngineCallback::OnProcessingPassStart() {
    passes.fetch_add(1, std::memory_order_release);
    if (handOvers) handOvers->Drain();
}

// Passes are what an output that runs does every 10 ms, with or without voices. Until the
// output has run a while it gets longer: a new stream on an idle sound server may stall
// at its start (some 1.5 s), and an output opened on a dead server may never start. A suspect stall is confirmed only by a second look some time later, so a
// process that was itself stopped (a debugger, SIGSTOP) does not count it against the
// output: its audio thread runs a pass as soon as it runs again.
namespace {
// When off, an output that has not run a single pass is never reported as stalled; one that has
// run at least one is still watched.
std::atomic<bool> g_watchStartingOutputs{true};
}  // namespace

namespace testing {
void WatchStartingOutputs(bool on) noexcept { g_watchStartingOutputs.store(on); }
}  // namespace testing

// Each call is one look at the pass counter, and the answer needs several: one records the count,
// one past the limit raises the suspicion, and one at least 60 ms later confirms it. With the
// suspicion raised at 5000 ms, a look at 5040 still returns false and one at 5060 returns true. A
// pass seen in between starts the watch over.
BRELLOW_HOT bool AudioEngine::Impl::PassesStalled() noexcept {
    constexpr uint64_t kRunningAfterPasses = 50;
    constexpr uint64_t kConfirmMs = 60;
    if (!xaudio2) return false;
    const uint64_t passes = engineCallback.passes.load(std::memory_order_relaxed);
    const uint64_t now = brellow::platform::CoarseMilliseconds();
    // Zero means that nothing has been watched yet, so the first look only records the count and
    // cannot report a stall.
    if (watchedSinceMs == 0 || passes != watchedPasses) {
        watchedPasses = passes;
        watchedSinceMs = now;
        suspectedAtMs = 0;
        return false;
    }
    if (passes == 0 && !g_watchStartingOutputs.load(std::memory_order_relaxed)) return false;
    // 50 passes at 10 ms each are about half a second of running; below that the limit for a
    // starting output applies.
    const uint64_t limit = passes < kRunningAfterPasses ? AudioEngine::kStartingOutputMs
                                                        : AudioEngine::kStalledOutputMs;
    if (now - watchedSinceMs < limit) return false;
    // Zero means no suspicion. The time of this look is kept and false returned, because one long
    // gap may only mean that nobody looked.
    if (suspectedAtMs == 0) {
        suspectedAtMs = now;
        return false;
    }
    return now - suspectedAtMs >= kConfirmMs;
}

// Each step needs the one before it, and a failure undoes the steps already taken, so the caller
// finds either a complete output or none. The fields are cleared first, so a failed open does not
// leave the channel count or rate of an earlier output behind.
HRESULT AudioEngine::Impl::OpenOutput(const brellow::platform::PathChar* deviceId) {
    masterChannelMask = masterChannels = masterRate = 0;
    std::memset(x3DAudio, 0, sizeof(x3DAudio));
    criticalError = false;
    // An error raised by an earlier output must not count against the one opened now.
    engineCallback.raised.store(false, std::memory_order_relaxed);
    ReleaseXAudio2();

    const brellow::platform::AudioEntryPoints* entry = nullptr;
    HRESULT hr = brellow::platform::FindAudioEntryPoints(entry);
    if (FAILED(hr)) return hr;

    if (entry->createWithVersionInfo) {
        hr = entry->createWithVersionInfo(
            &xaudio2, 0, static_cast<XAUDIO2_PROCESSOR>(brellow::platform::kDefaultProcessor),
            brellow::platform::kSystemVersion);
    } else {
        hr = entry->create(&xaudio2, 0,
                           static_cast<XAUDIO2_PROCESSOR>(brellow::platform::kDefaultProcessor));
    }
    if (FAILED(hr)) {
        // A null pointer is what IsSilent and the other methods test for, so it must not keep
        // whatever the failed call left.
        xaudio2 = nullptr;
        return hr;
    }

    hr = xaudio2->RegisterForCallbacks(&engineCallback);
    if (FAILED(hr)) {
        ReleaseXAudio2();
        return hr;
    }

    // Some platforms crash in CreateMasteringVoice when there is no device; ask first.
    if (entry->probeOutputDevice) {
        hr = entry->probeOutputDevice();
        // Only the no-device answer ends the open here. Any other result of the probe is
        // overwritten by CreateMasteringVoice, which then decides.
        if (hr == brellow::platform::kNoDevice) {
            ReleaseXAudio2();
            return hr;
        }
    }

    hr = xaudio2->CreateMasteringVoice(&masteringVoice, XAUDIO2_DEFAULT_CHANNELS,
                                       XAUDIO2_DEFAULT_SAMPLERATE, 0,
                                       reinterpret_cast<LPCWSTR>(deviceId), nullptr, category);
    if (FAILED(hr)) {
        masteringVoice = nullptr;
        // The platform's own explanation is kept in openFailure, from where the constructor moves
        // it into the exception.
        if (entry->openFailureReason) {
            if (const char* said = entry->openFailureReason()) openFailure = said;
        }
        ReleaseXAudio2();
        return hr;
    }

    DWORD mask = 0;
    hr = brellow::platform::GetChannelMask(masteringVoice, &mask);
    if (FAILED(hr)) {
        // From here on a failure has two things to undo, and the mastering voice goes before the
        // engine that made it.
        DestroyMastering();
        ReleaseXAudio2();
        return hr;
    }
    masterChannelMask = mask;

    XAUDIO2_VOICE_DETAILS details = {};
    masteringVoice->GetVoiceDetails(&details);
    masterChannels = details.InputChannels;
    masterRate = details.InputSampleRate;

    // A new mastering voice starts at volume 1, so the call is needed only for another value, such
    // as one set while the engine had no output.
    if (masterVolume != 1.0f) {
        hr = masteringVoice->SetVolume(masterVolume, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) {
            DestroyMastering();
            ReleaseXAudio2();
            return hr;
        }
    }

    // A platform without this entry point fails the whole open: x3DAudio would otherwise stay all
    // zero and be used for 3D calculations.
    hr = entry->x3dAudioInitialize
             ? entry->x3dAudioInitialize(masterChannelMask, X3DAUDIO_SPEED_OF_SOUND, x3DAudio)
             : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (FAILED(hr)) {
        DestroyMastering();
        ReleaseXAudio2();
        return hr;
    }

    keepsResamplerState = entry->voicesKeepResamplerState;
    // The keeper is given pointers to this object's members and to the XAudio2 engine, so it has
    // to be stopped before those go; CloseOutput does that before it destroys a voice.
    if (keepsResamplerState && entry->voiceThreadAllowed)
        keeper.Start(xaudio2, &voiceCallback, &idleHead, static_cast<int>(defaultSampleRate),
                     &Impl::TrimIdleOf, &Impl::CollectIdleOf, this);

    // Reached only when all steps succeeded, so the objects told to reset find a complete output
    // with its channel count and rate filled in.
    for (IVoiceNotify* notify : notifyObjects) notify->NotifyReset();
    return S_OK;
}

// Registered objects are told first, while the engine and its voices still exist. Then the sources
// of new work are stopped (passes, hand-overs, the keeper), and only after that are voices
// destroyed, so nothing starts a voice that is already gone.
void AudioEngine::Impl::CloseOutput() noexcept {
    for (IVoiceNotify* notify : notifyObjects) notify->NotifyEngineDestroyed();

    if (!xaudio2) {
        // With no XAudio2 engine there is no voice that could still read a retired sound, so all
        // of them can go at once.
        ReapRetired(true);
        return;
    }

    xaudio2->UnregisterForCallbacks(&engineCallback);
    xaudio2->StopEngine();
    // No play is applied from here on; failures of those that were go to their players.
    handOvers.Close();
    ReportDeferredFailures();
    // Before the loops below, because the keeper was given the idle list and the engine they take
    // apart.
    keeper.Stop(abandonOutput);

    for (auto& entry : pendingDisposal) entry->voice->DestroyVoice();
    pendingDisposal.clear();
    for (auto& entry : oneShots)
        if (entry) entry->voice->DestroyVoice();
    oneShots.clear();
    liveOneShots = listHoles = 0;
    reusable.clear();
    // The lists holding the pool entries are empty now, so the pointers into them must go too:
    // StartOneShot and OneShotLevelDue read lastOneShot.
    idleHead.store(nullptr, std::memory_order_relaxed);
    lastOneShot = nullptr;
    // No voice is left to read a retired sound's audio or to report its buffers.
    ReapRetired(true);

    voiceInstances = 0;

    // The submix voice goes before the mastering voice, as a voice cannot be destroyed while
    // another still sends to it.
    if (reverbVoice) {
        reverbVoice->DestroyVoice();
        reverbVoice = nullptr;
    }
    if (abandonOutput) {
        // Destroying these waits for the audio thread, which cannot finish here.
        masteringVoice = nullptr;
        xaudio2 = nullptr;
    }
    DestroyMastering();
    ReleaseXAudio2();

    masterChannels = masterRate = masterChannelMask = 0;
    criticalError = false;
    engineCallback.raised.store(false, std::memory_order_relaxed);
    std::memset(x3DAudio, 0, sizeof(x3DAudio));
}

// A retired record is freed only when it reports no pending one-shot buffer: each
// pending buffer ends with exactly one report (flushed ones too), and that report's
// atomic decrement is the record's last access on the audio thread. Teardown frees
// the rest once every voice is destroyed. Nothing here waits.
void AudioEngine::Impl::ReapRetired(bool all) noexcept {
    // Passing true skips the check for pending buffers, so it is allowed only when no voice
    // exists, as at both calls in CloseOutput.
    if (all) {
        retired.clear();
        return;
    }
    auto idle = [](const std::unique_ptr<IVoiceNotify>& record) {
        // Zeroed for each record, so the count read afterwards is this record's alone and not a
        // sum over those before it.
        EngineStatistics stats = {};
        record->CollectStatistics(stats);
        return stats.playingOneShots == 0;
    };
    retired.erase(std::remove_if(retired.begin(), retired.end(), idle), retired.end());
}


AudioEngine::AudioEngine(const brellow::platform::PathChar* deviceId,
                         AUDIO_STREAM_CATEGORY category)
    : pImpl(std::make_unique<Impl>(category)) {
    // Room for four nodes is reserved here so that DetachNotify, which is noexcept, can store one
    // without allocating.
    pImpl->spareNotifyNodes.reserve(4);
    const HRESULT hr = pImpl->OpenOutput(deviceId);
    // Having no device is not a failure: the engine is constructed and IsSilent returns true. Any
    // other error throws.
    if (SUCCEEDED(hr) || hr == brellow::platform::kNoDevice) return;

    // Moved out before pImpl is reset below, since the string lives in it.
    std::string reason = std::move(pImpl->openFailure);
    TraceDiagnostic("ERROR: AudioEngine failed (%08X) to initialize using device [%ls]\n",
                    static_cast<unsigned int>(hr),
                    deviceId ? static_cast<const void*>(deviceId)
                             : static_cast<const void*>(L"default"));
    char detail[96];
    std::snprintf(detail, sizeof(detail), "AudioEngine failed (%08X) to initialize",
                  static_cast<unsigned int>(hr));
    pImpl.reset();
    throw detailed_failure("AudioEngine", hr, detail, std::move(reason));
}

// Never calls OpenOutput, so no device is touched and no open can fail.
AudioEngine::AudioEngine(NoOutput) : pImpl(std::make_unique<Impl>(AudioCategory_GameEffects)) {
    pImpl->spareNotifyNodes.reserve(4);
}

AudioEngine::~AudioEngine() {
    if (pImpl) pImpl->CloseOutput();
}

// Hands out a voice in one of two ways: a one-shot's comes from the pool and returns there, while
// an instance gets a voice of its own that it gives back through ReleaseVoice. Coming back without
// an exception does not mean there is a voice: *voice stays null when the engine is silent, its
// output is lost or a one-shot falls into a pause, so callers must check it.
BRELLOW_HOT
void AudioEngine::AcquireVoice(const WAVEFORMATEX* format, uint32_t flags, bool oneshot,
                               IXAudio2SourceVoice** voice, uint32_t followingAdjustments) {
    if (!format) throw std::runtime_error("Wave format is required\n");
    if (!voice) throw std::runtime_error("Voice pointer must be non-null");
    *voice = nullptr;
    Impl& impl = *pImpl;
    if (!impl.xaudio2 || impl.NoticeCriticalError()) return;

    if (oneshot) {
        if (AllPaused()) return;  // a one-shot fired during a pause is dropped
        std::lock_guard<SpinLock> hold(impl.poolLock);
        impl.AcquireOneShot(format, flags, voice, followingAdjustments);
        return;
    }

    if (impl.voiceInstances + 1 >= impl.maxVoiceInstances)
        throw std::runtime_error("Too many instance voices");
    IXAudio2SourceVoice* created = nullptr;
    const HRESULT hr = impl.xaudio2->CreateSourceVoice(&created, format, 0, kMaxFrequencyRatio,
                                                       &impl.voiceCallback, nullptr, nullptr);
    if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
    // Counted only once the voice exists, so a failed creation takes nothing from the limit.
    ++impl.voiceInstances;
    *voice = created;
}

// Only for voices acquired as an instance's: each call gives back one count taken in AcquireVoice,
// which pooled voices never took.
void AudioEngine::ReleaseVoice(IXAudio2SourceVoice* voice) noexcept {
    if (!voice) return;
    --pImpl->voiceInstances;
    voice->DestroyVoice();
}

void AudioEngine::AttachNotify(IVoiceNotify* notify, bool usesUpdate) {
    Impl& impl = *pImpl;
    if (impl.spareNotifyNodes.empty()) {
        impl.notifyObjects.insert(notify);
    } else {
        // Reuses a set node kept by DetachNotify, so registering a short-lived object need not
        // allocate. If the object is registered already, the insert changes nothing and the node
        // is freed.
        auto node = std::move(impl.spareNotifyNodes.back());
        impl.spareNotifyNodes.pop_back();
        node.value() = notify;
        impl.notifyObjects.insert(std::move(node));
    }
    if (usesUpdate) pImpl->notifyUpdates.insert(notify);
}

void AudioEngine::DetachNotify(IVoiceNotify* notify, bool cancelOneShots,
                               bool usesUpdate) noexcept {
    Impl& impl = *pImpl;
    auto node = impl.notifyObjects.extract(notify);
    // Kept only while the reserved capacity lasts, so push_back cannot reallocate and throw from
    // this noexcept method. A node beyond that is freed when the handle goes out of scope.
    if (node && impl.spareNotifyNodes.size() < impl.spareNotifyNodes.capacity())
        impl.spareNotifyNodes.push_back(std::move(node));
    if (cancelOneShots) StopOneShots(notify);
    if (usesUpdate) impl.notifyUpdates.erase(notify);
}

// Stops the one-shots of one owner, or all of them when owner is null. A playing voice is matched
// by its buffer context, which holds the owner.
void AudioEngine::StopOneShots(const IVoiceNotify* owner) noexcept {
    Impl& impl = *pImpl;
    if (!impl.xaudio2) return;
    // Cancelled before the scan: a play still queued could otherwise be started by the audio
    // thread on a voice the loop has already passed.
    impl.handOvers.Cancel(owner);
    std::lock_guard<SpinLock> hold(impl.poolLock);
    bool stopped = false;
    for (auto& entry : impl.oneShots) {
        if (!entry) continue;  // a hole left by a voice that went
        XAUDIO2_VOICE_STATE state = {};
        // The flag leaves out the count of samples played, which is not needed here and makes the
        // call cheaper.
        entry->voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        if (!owner || state.pCurrentBufferContext == owner) {
            entry->voice->Stop(0, XAUDIO2_COMMIT_NOW);
            // Flushed after the stop, because a flush on a running voice leaves the buffer being
            // played in place.
            entry->voice->FlushSourceBuffers();
            stopped = true;
        }
    }
    if (stopped) SetEvent(impl.voiceCallback.bufferEndEvent);
}

uint32_t AudioEngine::OutputChannelMask() const noexcept { return pImpl->masterChannelMask; }
IXAudio2MasteringVoice* AudioEngine::OutputMasteringVoice() const noexcept {
    return pImpl->masteringVoice;
}
BRELLOW_HOT uint32_t AudioEngine::OutputChannelCount() const noexcept { return pImpl->masterChannels; }
IXAudio2SubmixVoice* AudioEngine::OutputReverbVoice() const noexcept {
    return pImpl->reverbVoice;
}
BRELLOW_HOT bool AudioEngine::IsSilent() const noexcept { return pImpl->xaudio2 == nullptr; }
// False for a silent engine, which has no output to lose; RecoverOutputIfLost therefore asks
// IsSilent separately.
BRELLOW_HOT bool AudioEngine::OutputLost() noexcept {
    return pImpl->xaudio2 != nullptr && pImpl->NoticeCriticalError();
}

// Marks levels as touched but with unknown values, so that the next play on this voice sends them
// again. It acts only on the voice acquired last; for another voice it does nothing.
void AudioEngine::NoteOneShotAdjusted(IXAudio2SourceVoice* voice, uint32_t adjustments) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (!entry || entry->voice != voice) return;
    entry->adjustments |= adjustments;
    // NaN compares unequal to everything, itself included, so OneShotLevelDue cannot take the
    // level as already set.
    if (adjustments & kAdjustedVolume) entry->heldVolume = std::numeric_limits<float>::quiet_NaN();
    if (adjustments & kAdjustedFrequencyRatio)
        entry->heldPitch = std::numeric_limits<float>::quiet_NaN();
    // A count of zero never matches, since OneShotLevelDue answers calls with no values before it
    // compares.
    if (adjustments & kAdjustedOutputMatrix) entry->heldMatrixCount = 0;
}

// Tells whether a level must be sent to the voice, and records it as sent. If the voice holds
// volume 0.5, a play at 0.5 returns false and saves the call, while one at 0.8 returns true and
// becomes the held value. The record changes before the call is made, so StartOneShot has to
// invalidate it if that call fails. A voice without a matching record gets true.
BRELLOW_HOT
bool AudioEngine::OneShotLevelDue(IXAudio2SourceVoice* voice, uint32_t adjustment,
                                  const float* values, size_t count) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (!entry || entry->voice != voice || count == 0) return true;
    // Read before the bit is set below: without an earlier adjustment the held value means
    // nothing, even if it happens to be equal.
    const bool held = (entry->adjustments & adjustment) != 0;
    entry->adjustments |= adjustment;
    switch (adjustment) {
        case kAdjustedVolume:
            if (held && entry->heldVolume == values[0]) return false;
            entry->heldVolume = values[0];
            return true;
        case kAdjustedFrequencyRatio:
            if (held && entry->heldPitch == values[0]) return false;
            entry->heldPitch = values[0];
            return true;
        case kAdjustedOutputMatrix:
            if (held && entry->heldMatrixCount == count &&
                std::equal(values, values + count, entry->heldMatrix))
                return false;
            // Wider than the record: unknown, so the next play sends its matrix again.
            entry->heldMatrixCount = count <= std::size(entry->heldMatrix) ? static_cast<uint32_t>(count) : 0;
            if (entry->heldMatrixCount) CopyGains(values, count, entry->heldMatrix);
            return true;
        default:
            return true;
    }
}

// Works out which level calls are needed, then hands the play to the audio thread or makes the
// calls here. A handed-over play cannot throw from this method; its failure is fetched later
// through TakeDeferredFailure. A direct one that fails is undone and thrown as one_shot_failure.
BRELLOW_HOT void AudioEngine::StartOneShot(IXAudio2SourceVoice* voice, const OneShotStart& start) {
    Impl& impl = *pImpl;
    OneShotEntry* entry = impl.lastOneShot;
    if (!entry || entry->voice != voice) entry = nullptr;
    // One gain for each pair of channels: a stereo sound on a six-channel output has 2 * 6 = 12.
    const size_t gains = static_cast<size_t>(start.sourceChannels) * start.outputChannels;
    uint32_t calls = 0;
    // The requested levels are tested first, so a level that is not part of this play is neither
    // compared nor recorded.
    if ((start.levels & kAdjustedVolume) &&
        OneShotLevelDue(voice, kAdjustedVolume, &start.volume, 1))
        calls |= kAdjustedVolume;
    if ((start.levels & kAdjustedFrequencyRatio) &&
        OneShotLevelDue(voice, kAdjustedFrequencyRatio, &start.pitch, 1))
        calls |= kAdjustedFrequencyRatio;
    if ((start.levels & kAdjustedOutputMatrix) && start.matrix &&
        OneShotLevelDue(voice, kAdjustedOutputMatrix, start.matrix, gains))
        calls |= kAdjustedOutputMatrix;

    // Stays set once a pass has been seen. Before the first pass nothing would drain the queue, so
    // plays are applied directly until then.
    if (!impl.passesRunning)
        impl.passesRunning = impl.engineCallback.passes.load(std::memory_order_relaxed) != 0;
    // When Push does not accept the play, it falls through and is applied on this thread.
    if (entry && impl.passesRunning && impl.handOvers.Push(entry, start, calls)) {
        ++impl.handedOver;
        return;
    }

    HRESULT hr = S_OK;
    const PlayCall failed =
        ApplyOneShot(voice, calls, start.volume, start.pitch, start.matrix,
                     start.sourceChannels, start.outputChannels, start.buffer, start.wma, hr);
    // On a failure, calls & ~(bit - 1) keeps the failed call's bit and the higher ones, which
    // belong to the later calls. With bit 2 and calls 7 that is 7 & ~1 = 6, so the level behind
    // bit 1, already set, stays known.
    if (failed == PlayCall::None) return;
    // What the voice holds is unknown now, for the failed call and those not made after it.
    if (const uint32_t bit = AdjustmentOf(failed)) NoteOneShotAdjusted(voice, calls & ~(bit - 1));
    // Nothing is queued on the voice, so no buffer end will free it or count it.
    start.owner->NotifyBufferEnd();
    // Comes after the levels are marked unknown, because an idle entry may be taken for another
    // play.
    AbandonOneShot(voice);
    throw one_shot_failure(kPlayCallNames[static_cast<int>(failed)], hr);
}

uint64_t AudioEngine::FinishedProcessingPasses() const noexcept {
    return pImpl->engineCallback.finishedPasses.load(std::memory_order_acquire);
}

// Counts only plays accepted by the queue, not those applied directly.
uint64_t AudioEngine::HandedOverOneShots() const noexcept { return pImpl->handedOver; }

BRELLOW_HOT
bool AudioEngine::TakeDeferredFailure(uint64_t& player, const char*& call,
                                      HRESULT& result) noexcept {
    return pImpl->handOvers.TakeDeferred(player, call, result);
}

void AudioEngine::SetFailureSink(OneShotFailureSink sink) noexcept { g_failureSink = sink; }

void AudioEngine::ForgetParentsThreads() noexcept { FreshVoiceKeeper::ForgetParentsWorker(); }
void AudioEngine::ReleaseIdleThreads() noexcept { FreshVoiceKeeper::ReleaseIdleWorker(); }

// The acquire load pairs with the release increment in OnProcessingPassStart.
uint64_t AudioEngine::ProcessingPasses() const noexcept {
    return pImpl->engineCallback.passes.load(std::memory_order_acquire);
}

// Puts the voice back on the idle list without waiting for a buffer end. It works only for the
// voice acquired last and is otherwise without effect.
void AudioEngine::AbandonOneShot(IXAudio2SourceVoice* voice) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (entry && entry->voice == voice) entry->PushIdle();
}

// Takes over a sound's record that the audio thread may still report to, and keeps it until its
// one-shots have ended. There is no timer behind it: records are looked at again when another
// sound retires, and the rest go in CloseOutput.
void AudioEngine::RetireSound(std::unique_ptr<IVoiceNotify> record) noexcept {
    if (!record) return;
    Impl& impl = *pImpl;
    try {
        // If the vector cannot grow, the record has not been moved yet, so the handler below still
        // owns it.
        impl.retired.push_back(std::move(record));
    } catch (...) {
        // Out of memory: keeping the record alive is the only safe choice left.
        (void)record.release();
        return;
    }
    impl.ReapRetired(false);
}

// Only sets a flag that CloseOutput reads, so it has to be called before the engine is destroyed,
// as DestroyEverything does.
void AudioEngine::AbandonOutput() noexcept { pImpl->abandonOutput = true; }

size_t AudioEngine::OneShotVoiceCount() const noexcept {
    std::lock_guard<SpinLock> hold(pImpl->poolLock);
    return pImpl->liveOneShots;
}

size_t AudioEngine::TrimIdleOneShots(uint64_t nowMs) noexcept {
    size_t destroyed = 0;
    pImpl->TrimIdle(nowMs, true, &destroyed);
    return destroyed;
}
BRELLOW_HOT size_t AudioEngine::DroppedOneShots() const noexcept { return pImpl->droppedOneShots; }
size_t AudioEngine::RetiredSoundCount() const noexcept { return pImpl->retired.size(); }

namespace {
// Host threads only, under the library's lock.
float g_masterVolume = 1.0f;
// Not tied to one engine, so a pause outlasts the replacement of a lost output and one-shots on
// the new engine are dropped too.
bool g_allPaused = false;
}  // namespace

float AudioEngine::MasterVolume() noexcept { return g_masterVolume; }
void AudioEngine::SetSharedMasterVolume(float volume) noexcept {
    // NaN is ignored and the previous value kept. No voice is touched here; SetMasterVolume
    // changes the sound as well.
    if (!std::isnan(volume)) g_masterVolume = volume;
}
bool AudioEngine::AllPaused() noexcept { return g_allPaused; }
void AudioEngine::SetAllPaused(bool paused) noexcept { g_allPaused = paused; }

// The voice is set first and the values stored after it, so when the call throws both keep the old
// volume. With no working output the volume is only stored, and OpenOutput applies it to the next
// mastering voice.
void AudioEngine::SetMasterVolume(float volume) {
    if (std::isnan(volume)) return;
    Impl& impl = *pImpl;
    if (impl.masteringVoice && !impl.NoticeCriticalError())
        ThrowOnFailure(impl.masteringVoice->SetVolume(volume, XAUDIO2_COMMIT_NOW));
    impl.masterVolume = volume;
    g_masterVolume = volume;
}

// Stops the voices that have something queued and remembers just those, so that ResumeOneShots
// does not start idle ones.
void AudioEngine::PauseOneShots() noexcept {
    Impl& impl = *pImpl;
    if (!impl.xaudio2) return;
    // Not yet started: dropped, as the plays that come during the pause are.
    impl.handOvers.Cancel(nullptr);
    std::lock_guard<SpinLock> hold(impl.poolLock);
    for (auto& entry : impl.oneShots) {
        if (!entry) continue;  // a hole left by a voice that went
        XAUDIO2_VOICE_STATE state = {};
        entry->voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        // Stopped without a flush: the buffers and the position stay, and a later Start goes on
        // from there.
        if (SUCCEEDED(entry->voice->Stop(0, XAUDIO2_COMMIT_NOW))) {
            try {
                impl.pausedOneShots.push_back(entry->voice);
            } catch (...) {
                // No room to remember it: it plays on rather than stays stopped for good.
                entry->voice->Start(0, XAUDIO2_COMMIT_NOW);
            }
        }
    }
}

void AudioEngine::ResumeOneShots() {
    Impl& impl = *pImpl;
    std::lock_guard<SpinLock> hold(impl.poolLock);
    // The list is emptied before anything starts, so a second resume, or one after a failure, does
    // not start the same voices again.
    std::vector<IXAudio2SourceVoice*> paused = std::move(impl.pausedOneShots);
    impl.pausedOneShots.clear();
    HRESULT failed = S_OK;
    for (IXAudio2SourceVoice* voice : paused) {
        // Stopped and flushed during the pause (its sound went): idle, nothing to start.
        XAUDIO2_VOICE_STATE state = {};
        voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        const HRESULT hr = voice->Start(0, XAUDIO2_COMMIT_NOW);
        // Keeps the first failure and goes on: if the second of three voices fails, the third is
        // still started, and the second's result is thrown at the end.
        if (FAILED(hr) && SUCCEEDED(failed)) failed = hr;
    }
    ThrowOnFailure(failed);
}

}  // namespace DirectX
