// Capturing what the real back end plays, and measuring it.
//
// SDL's disk driver writes the mastered output as raw interleaved float32 from the
// moment the mastering voice opens the device until it is destroyed. A DiskCapture
// points the driver at a private file; construct it before the FAudio object (SDL
// picks its driver when the first one is made) and read the file after the mastering
// voice is gone.
#pragma once

#include "signals.h"

#include <string>
#include <vector>

namespace brellow::test {

constexpr unsigned kCaptureRate = 48000;
constexpr unsigned kCaptureChannels = 2;

// Selects the disk driver (about 10x faster than real time) for this process. Each
// capture writes its own file; the file is removed when the capture goes.
class DiskCapture {
public:
    DiskCapture();
    ~DiskCapture();
    DiskCapture(const DiskCapture&) = delete;
    DiskCapture& operator=(const DiskCapture&) = delete;

    const std::string& Path() const { return path_; }
    // Waits until the device has taken `seconds` more of output: the driver runs faster
    // than real time, so wall-clock sleeps say little about audio time. False when the
    // device stops taking output.
    bool WaitForAudio(double seconds) const;
    // Every sample written so far, interleaved.
    std::vector<float> Read() const;

private:
    std::string path_;
};

// Makes SDL find no usable audio driver in this process.
void SelectMissingAudioDriver();

}  // namespace brellow::test
