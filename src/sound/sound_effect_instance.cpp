/*
 * Plays one controllable sound on an XAudio2 source voice, which Play acquires when there is none
 * and later plays reuse. Volume, pitch and pan are stored beside the voice, so they can be set
 * before it exists and are sent again when a stopped instance starts. A start readies the voice,
 * starts it and then queues the sound's buffer. Notify methods report changes in the engine or the
 * sound; losing either one drops the voice and clears the matching pointer, after which Play does
 * nothing. The heldByPause flag separates instances that the library-wide pause stopped from those
 * paused on their own.
 */
#include "sound/sound_internal.h"

#include <cmath>

namespace DirectX {

void VoiceControl::Stop(bool immediate, bool& looped) noexcept {
    if (!voice) {
        state = Stopped;
        return;
    }
    if (immediate) {
        state = Stopped;
        // Stop must come before the flush: on a running voice FlushSourceBuffers leaves the buffer
        // being played in the queue.
        voice->Stop(0, XAUDIO2_COMMIT_NOW);
        voice->FlushSourceBuffers();
    } else if (looped) {
        // The sound runs on past its loop region to its end. With the flag cleared, a second
        // gentle stop takes the branch below.
        looped = false;
        voice->ExitLoop(XAUDIO2_COMMIT_NOW);
    } else {
        voice->Stop(XAUDIO2_PLAY_TAILS, XAUDIO2_COMMIT_NOW);
    }
}

void VoiceControl::SetPan(float newPan) {
    // NaN means "unchanged": the earlier pan stays, for this voice and the next play.
    if (std::isnan(newPan)) return;
    pan = newPan;
    // Without a voice the pan is just stored; StartFromStopped sends it at the next play.
    if (!voice) return;
    OutputMatrix matrix;
    if (!BuildOutputMatrix(pan, sourceChannels, destinationChannels, matrix)) return;
    ThrowOnFailure(voice->SetOutputMatrix(nullptr, sourceChannels, destinationChannels,
                                          matrix.data(), XAUDIO2_COMMIT_NOW));
}

SoundEffectInstance::Impl::~Impl() {
    // The voice goes back while the engine pointer is still set, since ReleaseVoice is called
    // through it. NotifyEngineDestroyed has already dropped the voice when the engine went first.
    if (control.voice) {
        control.engine->ReleaseVoice(control.voice);
        control.voice = nullptr;
    }
    if (control.engine) {
        control.engine->DetachNotify(this, false, false);
        control.engine = nullptr;
    }
}

void SoundEffectInstance::Impl::DropVoice() noexcept {
    if (control.voice) {
        control.voice->Stop(0, XAUDIO2_COMMIT_NOW);
        control.voice->FlushSourceBuffers();
        // Through the engine while it is there, so its count of instance voices stays true.
        if (control.engine)
            control.engine->ReleaseVoice(control.voice);
        else
            control.voice->DestroyVoice();
        control.voice = nullptr;
    }
    control.state = Stopped;
}

void SoundEffectInstance::Impl::NotifyCriticalError() {
    if (control.voice) {
        // Destroyed directly, not through ReleaseVoice. The engine pointer stays, so a later Play
        // can acquire a new voice.
        control.voice->DestroyVoice();
        control.voice = nullptr;
    }
    control.state = Stopped;
}

void SoundEffectInstance::Impl::NotifyReset() {
    // The output may have another width after a reset, and the next pan matrix has to be built for
    // that width.
    if (control.engine) control.destinationChannels = control.engine->OutputChannelCount();
}

void SoundEffectInstance::Impl::NotifyEngineDestroyed() {
    // The engine is being torn down and takes no more calls: destroy the voice directly.
    control.engine = nullptr;
    DropVoice();
}

void SoundEffectInstance::Impl::NotifyTrim() {
    // A paused voice is kept, because its queue holds the place to resume from. A stopped one can
    // go: Play acquires another.
    if (control.voice && control.state == Stopped) {
        control.engine->ReleaseVoice(control.voice);
        control.voice = nullptr;
    }
}

void SoundEffectInstance::Impl::CollectStatistics(EngineStatistics& statistics) const {
    statistics.allocatedInstances += 1;
    if (control.voice) statistics.allocatedVoices += 1;
    if (control.state == Playing) statistics.playingInstances += 1;
}

void SoundEffectInstance::Impl::NotifyParentDestroyed() {
    // Dropped before the pointer is cleared: XAudio2 does not copy submitted audio, so queued
    // buffers still read the sound's memory.
    DropVoice();
    sound = nullptr;
}

namespace {

// The way from Stopped to Playing: what differs from a fresh voice's defaults, then Start.
// During the library-wide pause the voice is made ready but not started.
void StartFromStopped(VoiceControl& control) {
    IXAudio2SourceVoice* voice = control.voice;
    // Neutral values can be skipped: a fresh voice already has them, and the setters send each
    // change to an existing voice at once.
    if (Differs(control.volume, 1.0f))
        ThrowOnFailure(voice->SetVolume(control.volume, XAUDIO2_COMMIT_NOW));
    if (Differs(control.pitch, 0.0f)) {
        // Pitch counts in octaves: 1 gives a ratio of 2, -1 gives 0.5.
        control.frequencyRatio = std::pow(2.0f, control.pitch);
        ThrowOnFailure(voice->SetFrequencyRatio(control.frequencyRatio, XAUDIO2_COMMIT_NOW));
    }
    if (Differs(control.pan, 0.0f)) control.SetPan(control.pan);
    if (AudioEngine::AllPaused()) {
        control.state = Paused;
        return;
    }
    ThrowOnFailure(voice->Start(0, XAUDIO2_COMMIT_NOW));
    control.state = Playing;
}

// A platform whose queue has a limit counts flushed buffers against it until their end
// has been reported, so many quick restarts can fill it with buffers that will never
// play. A fresh voice has none. False (voice kept) when the refusal had another cause.
bool TakeFreshVoice(SoundEffectInstance::Impl& impl) {
    VoiceControl& control = impl.control;
    XAUDIO2_VOICE_STATE state = {};
    control.voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    // An empty queue cannot be why the submit was refused, so a new voice would not help.
    if (state.BuffersQueued == 0) return false;
    // Instance buffers carry no context: reports of the old voice's buffers reach no one.
    control.engine->ReleaseVoice(control.voice);
    control.voice = nullptr;
    control.state = Stopped;
    control.engine->AcquireVoice(impl.sound->SourceFormat(), 0, false, &control.voice);
    return control.voice != nullptr;
}

}  // namespace

SoundEffectInstance::SoundEffectInstance(AudioEngine* engine, SoundEffect* sound)
    : pImpl(std::make_unique<Impl>()) {
    Impl& impl = *pImpl;
    impl.sound = sound;
    if (engine) engine->AttachNotify(&impl, false);
    // Stored after AttachNotify returns: should that throw, ~Impl finds no engine and does not
    // detach a listener that was never attached.
    impl.control.engine = engine;
    const WAVEFORMATEX* format = sound ? sound->SourceFormat() : nullptr;
    impl.control.sourceChannels = format ? format->nChannels : 0;
    impl.control.destinationChannels = engine ? engine->OutputChannelCount() : 0;
}

SoundEffectInstance::~SoundEffectInstance() {
    // The sound is told while Impl still exists; ~Impl then gives back the voice and leaves the
    // engine. The pointer is already null if NotifyParentDestroyed ran first.
    if (pImpl->sound) {
        pImpl->sound->ForgetInstance(pImpl.get());
        pImpl->sound = nullptr;
    }
}

// A paused instance continues where it was and a playing one is left alone; in both cases `loop`
// is ignored. Only a stopped instance queues the sound from its start.
void SoundEffectInstance::Play(bool loop) {
    Impl& impl = *pImpl;
    VoiceControl& control = impl.control;
    if (!control.voice) {
        // A detached instance has no format or engine to take a voice with.
        if (!control.engine || !impl.sound) return;
        control.engine->AcquireVoice(impl.sound->SourceFormat(), 0, false, &control.voice);
        if (!control.voice) return;
    }

    if (control.state == Paused) {
        if (AudioEngine::AllPaused()) {
            impl.heldByPause = true;
            return;
        }
        ThrowOnFailure(control.voice->Start(0, XAUDIO2_COMMIT_NOW));
        control.state = Playing;
        return;
    }
    if (control.state == Playing) return;

    StartFromStopped(control);
    // StartFromStopped leaves Paused only during the library-wide pause. The buffer is still
    // queued below, so ResumeFromAll has nothing to do but start the voice.
    impl.heldByPause = control.state == Paused;

    XAUDIO2_BUFFER buffer;
    XAUDIO2_BUFFER_WMA wma;
    const bool xwma = impl.sound->DescribeBuffer(buffer, wma);
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    if (loop) {
        buffer.LoopCount = XAUDIO2_LOOP_INFINITE;
        impl.looped = true;
    } else {
        // XAudio2 refuses a loop region when LoopCount is 0, so the one DescribeBuffer may have
        // set must be cleared.
        buffer.LoopBegin = buffer.LoopLength = buffer.LoopCount = 0;
        impl.looped = false;
    }
    buffer.pContext = nullptr;
    HRESULT hr = control.voice->SubmitSourceBuffer(&buffer, xwma ? &wma : nullptr);
    if (FAILED(hr) && TakeFreshVoice(impl)) {
        // The new voice has default settings and is not started, so the whole start is repeated
        // before the second submit.
        StartFromStopped(control);
        hr = control.voice->SubmitSourceBuffer(&buffer, xwma ? &wma : nullptr);
    }
    if (FAILED(hr)) {
        // The voice may be null here, if the old one was released and no other was to be had; Stop
        // then just sets the state.
        control.Stop(true, impl.looped);
        throw std::runtime_error("SubmitSourceBuffer");
    }
}

void SoundEffectInstance::Stop(bool immediate) {
    pImpl->heldByPause = false;
    pImpl->control.Stop(immediate, pImpl->looped);
}

void SoundEffectInstance::Pause() {
    VoiceControl& control = pImpl->control;
    // Cleared even when nothing is playing: an instance held by the library-wide pause thereby
    // becomes paused on its own and stays so when that pause ends.
    pImpl->heldByPause = false;
    if (control.voice && control.state == Playing) {
        control.state = Paused;
        // Stop without a flush keeps the queue and the position, so Start continues from the same
        // place.
        control.voice->Stop(0, XAUDIO2_COMMIT_NOW);
    }
}

void SoundEffectInstance::Resume() {
    VoiceControl& control = pImpl->control;
    if (control.voice && control.state == Paused && AudioEngine::AllPaused()) {
        // Nothing may start during the library-wide pause; the request is remembered and carried
        // out by ResumeFromAll.
        pImpl->heldByPause = true;
        return;
    }
    if (control.voice && control.state == Paused) {
        ThrowOnFailure(control.voice->Start(0, XAUDIO2_COMMIT_NOW));
        control.state = Playing;
    }
}

void SoundEffectInstance::SetVolume(float volume) {
    // NaN means "unchanged" (and sent, it would put NaN into the whole mix).
    if (std::isnan(volume)) return;
    VoiceControl& control = pImpl->control;
    control.volume = volume;
    if (control.voice)
        ThrowOnFailure(control.voice->SetVolume(volume, XAUDIO2_COMMIT_NOW));
}

void SoundEffectInstance::SetPitch(float pitch) {
    if (std::isnan(pitch)) return;  // unchanged
    VoiceControl& control = pImpl->control;
    control.pitch = pitch;
    if (control.voice) {
        control.frequencyRatio = std::pow(2.0f, pitch);
        ThrowOnFailure(control.voice->SetFrequencyRatio(control.frequencyRatio, XAUDIO2_COMMIT_NOW));
    }
}

void SoundEffectInstance::SetPan(float pan) { pImpl->control.SetPan(pan); }

SoundState SoundEffectInstance::GetState() const noexcept { return pImpl->control.state; }
float SoundEffectInstance::GetVolume() const noexcept { return pImpl->control.volume; }
float SoundEffectInstance::GetPitch() const noexcept { return pImpl->control.pitch; }
float SoundEffectInstance::GetPan() const noexcept { return pImpl->control.pan; }
bool SoundEffectInstance::IsLooped() const noexcept { return pImpl->looped; }
bool SoundEffectInstance::HasVoice() const noexcept { return pImpl->control.voice != nullptr; }
bool SoundEffectInstance::IsAttached() const noexcept {
    return pImpl->control.engine != nullptr && pImpl->sound != nullptr;
}

void SoundEffectInstance::PauseForAll() noexcept {
    VoiceControl& control = pImpl->control;
    if (control.voice && control.state == Playing) {
        Pause();
        // Set after Pause, which clears it. Instances already paused on their own fail the test
        // above and are not held.
        pImpl->heldByPause = true;
    }
}

bool SoundEffectInstance::HeldByPause() const noexcept { return pImpl->heldByPause; }

void SoundEffectInstance::ResumeFromAll() {
    if (!pImpl->heldByPause) return;
    // Cleared before Resume, which sets it again if the library-wide pause is still on.
    pImpl->heldByPause = false;
    Resume();
}

}  // namespace DirectX
