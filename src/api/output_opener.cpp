#include "api/output_opener.h"

#include "engine/audio_engine.h"
#include "platform/library_hold.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace brellow::api {

struct OutputOpening::Shared {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    bool abandoned = false;
    std::unique_ptr<DirectX::AudioEngine> engine;
    std::exception_ptr failure;
#if !defined(_WIN32)
    // Keeps this library mapped while the thread may still run its code: a host that
    // unloads it meanwhile leaves it loaded for good rather than unmapped under the thread.
    void* selfReference = nullptr;
#endif
};

namespace {

// One open at a time: the platform's entry points are found and cached by the first.
// Constant-initialized and trivially destroyed, so an opening thread that outlives the
// statics finds it as it was.
std::mutex g_serial;
std::mutex& OpenSerial() { return g_serial; }

void RunOpen(const std::shared_ptr<OutputOpening::Shared>& shared) noexcept {
    std::unique_ptr<DirectX::AudioEngine> engine;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> serial(OpenSerial());
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            engine = std::make_unique<DirectX::AudioEngine>(nullptr, AudioCategory_GameEffects);
        } catch (...) {
            failure = std::current_exception();
        }
        if (SUCCEEDED(com)) CoUninitialize();
    }
    std::unique_lock<std::mutex> hold(shared->lock);
    if (shared->abandoned) {
        hold.unlock();
        // No host object was ever registered with it: closing touches nothing of theirs.
        engine.reset();
    } else {
        shared->engine = std::move(engine);
        shared->failure = failure;
        shared->finished = true;
        shared->ended.notify_all();
    }
}

void RunOpenThread(const std::shared_ptr<OutputOpening::Shared>& shared) noexcept {
    RunOpen(shared);
    brellow::platform::ThreadDoneWithPlatform();
}

}  // namespace

void ForgetOpensInChild() noexcept {
    new (&g_serial) std::mutex;  // the parent's may be held, by a thread not here
}

OutputOpening::OutputOpening() : shared_(std::make_shared<Shared>()) {
#if !defined(_WIN32)
    shared_->selfReference = brellow::platform::ReferenceThisLibrary();
#endif
    try {
        thread_ = std::thread([shared = shared_] { RunOpenThread(shared); });
    } catch (...) {
        RunOpen(shared_);
    }
}

OutputOpening::~OutputOpening() {
    std::unique_lock<std::mutex> hold(shared_->lock);
    if (!shared_->finished) {
        shared_->abandoned = true;
        if (thread_.joinable()) thread_.detach();
        return;  // the reference stays with the thread's library mapping for good
    }
    hold.unlock();
    if (thread_.joinable()) thread_.join();
    shared_->engine.reset();
#if !defined(_WIN32)
    // Another reference (the host's, whose call this is) keeps the library mapped.
    if (shared_->selfReference) dlclose(shared_->selfReference);
#endif
}

bool OutputOpening::Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(shared_->lock);
    return shared_->ended.wait_for(hold, limit, [&] { return shared_->finished; });
}

bool OutputOpening::Finished() const {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->finished;
}

std::unique_ptr<DirectX::AudioEngine> OutputOpening::Take(std::exception_ptr& failure) {
    std::lock_guard<std::mutex> hold(shared_->lock);
    failure = shared_->failure;
    shared_->failure = nullptr;
    return std::move(shared_->engine);
}

}  // namespace brellow::api
