#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace ff::testing_support {

// A FIFO named where a file is expected. A reader must refuse it at once; should a reader wait on
// it instead, the guard opens and closes its writing end after a while, so that the reader sees
// the end of the file and the test fails instead of hanging.
class GuardedFifo {
public:
    explicit GuardedFifo(std::filesystem::path path,
                         std::chrono::milliseconds patience = std::chrono::milliseconds(3000))
        : path_(std::move(path)) {
        created_ = ::mkfifo(path_.c_str(), 0600) == 0;
        guard_ = std::thread([this, patience] {
            const auto deadline = std::chrono::steady_clock::now() + patience;
            while (!stop_) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    // Succeeds only while someone has the reading end open or is waiting to.
                    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        reader_waited_ = true;
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~GuardedFifo() {
        stop_ = true;
        guard_.join();
        std::filesystem::remove(path_);
    }
    GuardedFifo(const GuardedFifo&) = delete;
    GuardedFifo& operator=(const GuardedFifo&) = delete;

    bool created() const { return created_; }
    // True when a reader had to be released by the guard.
    bool reader_waited() const { return reader_waited_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool created_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reader_waited_{false};
    std::thread guard_;
};

}  // namespace ff::testing_support
