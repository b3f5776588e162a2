// The built back end playing into SDL's disk driver: audio time is what the driver has
// taken (about ten times faster than real time), and everything played is captured.
#include "capture.h"
#include "conformance.h"

#include <memory>

namespace brellow::conformance {
namespace {

class DiskCaptureBackend final : public Backend {
public:
    const platform::BackendFacts& Facts() const override { return platform::PlatformBackendFacts(); }
    // Before the graph: SDL picks its driver when the first graph is made.
    void SetUp() override { capture_ = std::make_unique<test::DiskCapture>(); }
    void TearDown() override { capture_.reset(); }
    HRESULT Load(platform::AudioEntryPoints& out) override {
        return platform::LoadPlatformEntryPoints(out);
    }
    bool WaitForAudio(double seconds) override { return capture_->WaitForAudio(seconds); }
    bool CanCapture() const override { return true; }
    std::vector<float> Captured() override { return capture_->Read(); }

private:
    std::unique_ptr<test::DiskCapture> capture_;
};

}  // namespace

Backend& TheBackend() {
    static DiskCaptureBackend backend;
    return backend;
}

}  // namespace brellow::conformance
