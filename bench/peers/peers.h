// One library under measurement, driven the way a host would drive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Shot {
    float volume;
    float pitch;  // octaves
    float pan;    // -1 left .. +1 right
};

class Peer {
public:
    virtual ~Peer() = default;
    // Opens the output and the engine. On failure `why` says what went wrong.
    virtual bool Open(std::string& why) = 0;
    // A line describing the sink as opened (driver, rate, channels, format).
    virtual std::string Describe() = 0;
    // Replaces the held sound with a freshly loaded file. False when unsupported.
    virtual bool Load(const std::string& path) = 0;
    // Loads the sound that Play fires.
    virtual bool PrepareOneShot(const std::string& path) = 0;
    // Fires one overlapping play, all of its work included (finding a voice too); false
    // when the library dropped it.
    virtual bool Play(const Shot& shot) = 0;
    // Voices (channels, sources) the library holds, and how many are playing; -1 unknown.
    virtual long AllocatedVoices() = 0;
    virtual long PlayingVoices() = 0;
    // Starts `count` more looped plays, each of its own loaded copy of the file, as
    // distinct sounds would be (and as one file per slot has them).
    virtual bool StartLoops(const std::string& path, int count) = 0;
    // Frames the library's output has rendered so far (-1 unknown).
    virtual int64_t RenderedFrames() { return -1; }
};

// name: brellow, sdlmixer, openal, faudio (start + submit), faudio-all (every call of a
// play), read (load floor), none (empty loop).
std::unique_ptr<Peer> MakePeer(const std::string& name);

// Source voices the platform holds right now, counted at the platform's entry points.
long PlatformSourceVoices();

// Frames rendered by the SDL audio device opened in this process (by any library), -1
// when none is open.
int64_t SdlRenderedFrames();

// One call of the SDL device's callback: the audio thread's CPU time in it and the bytes
// it filled.
struct PassSample {
    int64_t cpuNs;
    int bytes;
};
// Callbacks of that device so far, and the CPU per frame of callbacks [from, to) (empty
// when they are no longer kept or there is no such device).
uint64_t SdlPasses();
std::vector<double> SdlPassNsPerFrame(uint64_t from, uint64_t to);

}  // namespace bench
