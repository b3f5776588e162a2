/*
 * Steers SDL to a raw output file through environment variables, then watches that file grow and
 * reads it back as floats. The constructor must run before SDL chooses its driver, and Read gives
 * the whole capture only once the device is closed.
 */
#include "capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace brellow::test {
namespace {

std::atomic<int> g_captureNumber{0};

}  // namespace

DiskCapture::DiskCapture() {
    const auto dir = std::filesystem::temp_directory_path();
    // Process id plus counter keeps names apart, both between test processes running at once and
    // between captures in one process.
    path_ = (dir / ("brellow-capture-" + std::to_string(getpid()) + "-" +
                    std::to_string(g_captureNumber++) + ".raw"))
                .string();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    setenv("SDL_AUDIO_FREQUENCY", std::to_string(kCaptureRate).c_str(), 1);
    setenv("SDL_AUDIO_CHANNELS", std::to_string(kCaptureChannels).c_str(), 1);
}

DiskCapture::~DiskCapture() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool DiskCapture::WaitForAudio(double seconds) const {
    const auto size = [this] {
        std::error_code ignored;
        const auto bytes = std::filesystem::file_size(path_, ignored);
        return ignored ? uintmax_t{0} : bytes;
    };
    // The target counts from the bytes already there: 0.1 s more is 0.1 * 48000 * 2 * 4 = 38400
    // bytes.
    const auto want =
        size() + static_cast<uintmax_t>(seconds * kCaptureRate * kCaptureChannels * sizeof(float));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (size() < want) {
        // Wall-clock limit, so a stalled device fails the wait instead of hanging the test.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<float> DiskCapture::Read() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error("no capture file at " + path_);
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<size_t>(in.tellg());
    in.seekg(0);
    // Integer division drops an incomplete last sample.
    std::vector<float> samples(bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

void SelectMissingAudioDriver() { setenv("SDL_AUDIODRIVER", "brellow-no-such-driver", 1); }

}  // namespace brellow::test
