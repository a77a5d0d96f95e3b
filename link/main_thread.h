#pragma once

#include <functional>
#include <mutex>

namespace ff {

// The thread a front end hands a write job's calls to. A window runs them on its own thread (the
// job waiting meanwhile) and keeps its event loop turning while it waits for the job; a program
// without one runs them at once.
class MainThread {
public:
    virtual ~MainThread() = default;
    // Runs `fn` there and returns once it has run.
    virtual void Run(const std::function<void()>& fn) = 0;
    // Waits until `done` answers true, meanwhile running what is handed over. Called on the main
    // thread.
    virtual void ServeUntil(const std::function<bool()>& done);
};

// Runs each call at once on the calling thread, one at a time, as on a real main thread.
class DirectMainThread final : public MainThread {
public:
    void Run(const std::function<void()>& fn) override {
        std::lock_guard lock(mutex_);
        fn();
    }

private:
    std::recursive_mutex mutex_;
};

}  // namespace ff
