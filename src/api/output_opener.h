// Opening an output runs on a thread of its own: the platform may take as long as the
// sound server makes it (a stopped server: about 30 s), and no host call may wait that
// long. The host waits as long as it chooses and takes the engine once it is there.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

namespace DirectX {
class AudioEngine;
}

namespace brellow::api {

class OutputOpening {
public:
    // Starts opening a new engine on the default output. When no thread can be started
    // the open runs here, on the calling thread.
    OutputOpening();
    // A running open is left to finish by itself; it destroys what it opened. A finished
    // one's thread is joined (it has only its exit left), so not while the loader lock is
    // held.
    ~OutputOpening();
    OutputOpening(const OutputOpening&) = delete;
    OutputOpening& operator=(const OutputOpening&) = delete;

    // Waits at most `limit` for the open to end; true when it has.
    bool Wait(std::chrono::milliseconds limit);
    bool Finished() const;
    // Once finished: the engine, or null with the failure stored in `failure`.
    std::unique_ptr<DirectX::AudioEngine> Take(std::exception_ptr& failure);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// In a child made by fork(): an open of the parent's may have held the lock that keeps
// opens one at a time, and its thread is not here to let it go.
void ForgetOpensInChild() noexcept;

}  // namespace brellow::api
