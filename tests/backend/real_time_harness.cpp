// The built back end on the system's default output (under Wine: the test's null sink),
// where audio time is the wall clock's and nothing is captured in-process.
#include "conformance.h"

#include "platform/system.h"

#include <chrono>
#include <thread>

namespace brellow::conformance {
namespace {

class RealTimeBackend final : public Backend {
public:
    const platform::BackendFacts& Facts() const override { return platform::PlatformBackendFacts(); }
    // The engine enters an apartment before it makes a graph; so does each test.
    void SetUp() override { entered_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override {
        if (entered_) CoUninitialize();
        entered_ = false;
    }
    HRESULT Load(platform::AudioEntryPoints& out) override {
        return platform::LoadPlatformEntryPoints(out);
    }
    bool WaitForAudio(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return true;
    }

private:
    bool entered_ = false;
};

}  // namespace

Backend& TheBackend() {
    static RealTimeBackend backend;
    return backend;
}

}  // namespace brellow::conformance
