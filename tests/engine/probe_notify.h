// A registered object for engine tests: notes each notification in the fake's log, so
// tests see it in order with the platform calls, and counts its buffer ends.
#pragma once

#include "engine/audio_engine.h"
#include "fake_platform.h"

#include <atomic>
#include <string>
#include <thread>

namespace brellow::testing {

class ProbeNotify : public DirectX::IVoiceNotify {
public:
    explicit ProbeNotify(std::string name) : name_(std::move(name)) {}
    ~ProbeNotify() override {
        if (noteDestruction) FakePlatform::Instance().Note(name_ + ".~ProbeNotify");
    }

    void NotifyBufferEnd() override {
        ++bufferEnds;
        if (std::this_thread::get_id() != host) ++offHostBufferEnds;
        if (pending > 0) --pending;
    }
    void NotifyCriticalError() override { Note("NotifyCriticalError"); }
    void NotifyReset() override { Note("NotifyReset"); }
    void NotifyUpdate(DirectX::AudioEngine*) override { Note("NotifyUpdate"); }
    void NotifyEngineDestroyed() override {
        Note("NotifyEngineDestroyed");
        // What an instance does: its voice goes without the engine's help.
        if (ownVoice) {
            ownVoice->DestroyVoice();
            ownVoice = nullptr;
        }
    }
    void NotifyTrim() override { Note("NotifyTrim"); }
    void CollectStatistics(DirectX::EngineStatistics& statistics) const override {
        statistics.playingOneShots += pending.load();
    }
    void NotifyParentDestroyed() override { Note("NotifyParentDestroyed"); }

    const std::string& name() const { return name_; }

    std::atomic<int> bufferEnds{0};
    std::atomic<int> offHostBufferEnds{0};
    std::atomic<int> pending{0};  // reported as playing one-shots
    IXAudio2SourceVoice* ownVoice = nullptr;
    bool noteDestruction = false;

private:
    void Note(const char* what) { FakePlatform::Instance().Note(name_ + "." + what); }

    std::string name_;
    std::thread::id host = std::this_thread::get_id();
};

}  // namespace brellow::testing
