// Shared pieces of the back-end tests: a callback that records what the audio
// thread reports, and the format records the tests feed to voices.
#pragma once

#include "platform/xaudio2.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brellow::test {

// One row for each reported buffer end: the context pointer the buffer was submitted with, and the
// thread the report came on, so a test can check the order of ends and that none came on its own
// thread.
struct BufferEndReport {
    void* context;
    std::thread::id thread;
};

class RecordingVoiceCallback : public IXAudio2VoiceCallback {
public:
    virtual ~RecordingVoiceCallback() = default;

    void OnVoiceProcessingPassStart(UINT32) override {}
    void OnVoiceProcessingPassEnd() override {}
    void OnStreamEnd() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++streamEnds_;
    }
    void OnBufferStart(void*) override {}
    // The hook is copied under the lock but runs outside it, so a hook that blocks does not hold
    // up a test thread calling Ends(). The end is recorded only after the hook returns, so
    // WaitForEnds() cannot count a buffer whose hook is still running.
    void OnBufferEnd(void* context) override {
        std::function<void(void*)> hook;
        {
            std::lock_guard<std::mutex> hold(lock_);
            hook = onBufferEnd_;
        }
        if (hook) hook(context);
        {
            std::lock_guard<std::mutex> hold(lock_);
            ends_.push_back({context, std::this_thread::get_id()});
        }
        changed_.notify_all();
    }
    void OnLoopEnd(void*) override {}
    void OnVoiceError(void*, HRESULT) override {}

    // Runs inside OnBufferEnd, on the audio thread, before the report is recorded.
    void SetBufferEndHook(std::function<void(void*)> hook) {
        std::lock_guard<std::mutex> hold(lock_);
        onBufferEnd_ = std::move(hook);
    }

    // `count` is the total since construction, not since this call: to wait for a second buffer,
    // pass 2. Ends recorded before the call count at once. Returns false when the timeout passes
    // first.
    bool WaitForEnds(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, timeout, [&] { return ends_.size() >= count; });
    }

    // Returns a copy, so the caller can go through it while the audio thread adds more.
    std::vector<BufferEndReport> Ends() const {
        std::lock_guard<std::mutex> hold(lock_);
        return ends_;
    }
    size_t StreamEnds() const {
        std::lock_guard<std::mutex> hold(lock_);
        return streamEnds_;
    }

private:
    // Guards the three plain members below, which the audio thread and the test thread share;
    // mutable so that the const readers can take it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<BufferEndReport> ends_;
    size_t streamEnds_ = 0;
    std::function<void(void*)> onBufferEnd_;
};

// A format record in 64 bytes of storage; Get() returns it at `offset`, which lets a
// test hand the back end a record at an odd address, as one read from a file may be.
struct FormatBytes {
    // A 64-byte record plus room to move it by up to 8. The zeros matter: a field that no builder
    // sets reads as 0.
    alignas(8) uint8_t storage[72] = {};
    size_t offset = 0;

    const WAVEFORMATEX* Get() const { return reinterpret_cast<const WAVEFORMATEX*>(storage + offset); }
    WAVEFORMATEX& Base() { return *reinterpret_cast<WAVEFORMATEX*>(storage + offset); }
    // The same record moved to `newOffset` (up to 8).
    FormatBytes At(size_t newOffset) const {
        FormatBytes moved;
        moved.offset = newOffset;
        std::memcpy(moved.storage + newOffset, storage + offset, 64);
        return moved;
    }
    template <class T>
    void Put(size_t at, T value) {
        // Copies byte by byte because the target may be misaligned. `at` counts from the start of
        // the record, and the width written is that of T, so callers name T explicitly.
        std::memcpy(storage + offset + at, &value, sizeof value);
    }
};

// Derives the two dependent fields: 2 channels at 44100 Hz and 16 bits give a block of 4 bytes and
// 176400 bytes per second. Nothing is range-checked, so refusal tests can build records such as 65
// channels.
inline FormatBytes Pcm(WORD channels, DWORD rate, WORD bits) {
    FormatBytes f;
    f.Base() = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate,
                            static_cast<DWORD>(rate * channels * bits / 8),
                            static_cast<WORD>(channels * bits / 8), bits, 0};
    return f;
}

inline FormatBytes Float32(WORD channels, DWORD rate) {
    FormatBytes f;
    f.Base() = WAVEFORMATEX{WAVE_FORMAT_IEEE_FLOAT, channels, rate,
                            static_cast<DWORD>(rate * channels * 4),
                            static_cast<WORD>(channels * 4), 32, 0};
    return f;
}

inline FormatBytes Adpcm(WORD channels, DWORD rate, WORD samplesPerBlock) {
    static constexpr int16_t kCoefficients[7][2] = {
        {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
    FormatBytes f;
    // Each channel has a 7-byte block header that already holds two samples; the others take half
    // a byte each. Mono with 512 samples gives 7 + 510 / 2 = 262 bytes, stereo with 500 gives 14 +
    // 498 = 512.
    const WORD blockAlign = static_cast<WORD>(7 * channels + (samplesPerBlock - 2) * channels / 2);
    // The byte rate is multiplied in 64 bits, since a block size times a rate can pass 2^32. The
    // extra size of 32 is two 16-bit fields plus seven coefficient pairs of 4 bytes.
    f.Base() = WAVEFORMATEX{WAVE_FORMAT_ADPCM, channels, rate,
                            static_cast<DWORD>(uint64_t(blockAlign) * rate / samplesPerBlock),
                            blockAlign, 4, 32};
    f.Put<uint16_t>(18, samplesPerBlock);
    f.Put<uint16_t>(20, 7);
    for (int i = 0; i < 7; ++i) {
        f.Put<int16_t>(22 + 4 * i, kCoefficients[i][0]);
        f.Put<int16_t>(24 + 4 * i, kCoefficients[i][1]);
    }
    return f;
}

// 00000000-0000-0010-8000-00AA00389B71 with `subTag` in its first field.
inline FormatBytes Extensible(WORD channels, DWORD rate, WORD bits, WORD validBits,
                              uint32_t subTag, DWORD mask) {
    static constexpr uint8_t kTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    FormatBytes f;
    f.Base() = WAVEFORMATEX{WAVE_FORMAT_EXTENSIBLE, channels, rate,
                            static_cast<DWORD>(rate * channels * bits / 8),
                            static_cast<WORD>(channels * bits / 8), bits, 22};
    // The extension starts right after the 18-byte base: valid bits at 18, mask at 20, sub-format
    // at 24. Its last byte is at 39, which matches the 22 extra bytes declared above.
    f.Put<uint16_t>(18, validBits);
    f.Put<uint32_t>(20, mask);
    f.Put<uint32_t>(24, subTag);
    std::memcpy(f.storage + f.offset + 28, kTail, sizeof kTail);
    return f;
}

}  // namespace brellow::test
