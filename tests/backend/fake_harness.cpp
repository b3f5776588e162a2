// The fake platform held to the same contract as the real back ends: its audio thread
// runs passes from creation and ends each buffer once its frames have played, on a
// clock ten times faster than the wall clock. Where it deliberately differs, it is
// stricter: what the library must never do (a loop region outside its buffer, a source
// voice with no output) is also recorded as misuse, and every misuse and leak fails the
// test unless the test said it would misuse.
#include "conformance.h"
#include "fake_platform.h"

#include <chrono>
#include <memory>
#include <thread>

namespace brellow::conformance {
namespace {

using testing::FakeOptions;
using testing::FakePlatform;
using testing::FakePlatformGuard;

// Audio runs ten times faster than the wall clock.
constexpr double kAudioClockRate = 10.0;

class FakeBackend final : public Backend {
public:
    const platform::BackendFacts& Facts() const override {
        // The platform's own queue limit; formats are recorded, not judged.
        static constexpr platform::BackendFacts facts{"fake", 64, false, false, true, true, nullptr, nullptr};
        return facts;
    }
    void SetUp() override {
        FakeOptions options;
        options.autoPasses = true;
        options.buffersTakeTheirLength = true;
        options.audioClockRate = kAudioClockRate;
        guard_ = std::make_unique<FakePlatformGuard>(options);
        // A pass every millisecond, each some 10 ms of audio, as SDL's disk driver runs.
        FakePlatform::Instance().StartAutoDelivery(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        FakePlatform::Instance().StopAutoDelivery();
        for (const auto& what : expected_) FakePlatform::Instance().ForgetMisuse(what);
        expected_.clear();
        guard_.reset();
    }
    HRESULT Load(platform::AudioEntryPoints& out) override { return FakePlatform::Loader(out); }
    bool WaitForAudio(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / kAudioClockRate));
        return true;
    }
    void ExpectMisuse(const std::string& what) override { expected_.push_back(what); }

private:
    std::unique_ptr<FakePlatformGuard> guard_;
    std::vector<std::string> expected_;
};

}  // namespace

Backend& TheBackend() {
    static FakeBackend backend;
    return backend;
}

}  // namespace brellow::conformance
