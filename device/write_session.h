#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "flash/write_firmware.h"
#include "link/clock.h"
#include "link/usb_link.h"

namespace ff {

// How a write job ended, as its end-of-job call sees it.
struct WriteResult {
    bool succeeded = false;
    int last_status = 0;
    std::vector<int> protected_sectors;
    std::uint32_t duration_ms = 0;
    JobFailure failure = JobFailure::None;
};

// The one owner of a device's write job. It starts the job on its thread, hands the job's end to
// the main thread, stops the job by closing the device under it, and outlives it: whatever
// stage the job is at, destroying the session stops it and waits for it, and an end-of-job call
// that has not run by then never runs.
class WriteSession {
public:
    WriteSession(UsbLink& link, WriteHost& host, Clock& clock, Tones& tones)
        : link_(link), host_(host), clock_(clock), tones_(tones) {}
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    // Starts a job on the open device. False, and nothing started, while a job runs: from Start
    // until its end-of-job call has returned. `on_end` runs on the main thread.
    bool Start(std::span<const std::uint8_t> payload, const TFirmwareVersion& loader,
               std::string_view image_type, std::function<void(const WriteResult&)> on_end);
    bool Running() const { return running_; }
    // The running job, or null.
    TWriteFirmware* job() const { return running_ ? job_.get() : nullptr; }

    // Closes the device under the job, which then fails at its next exchange.
    void Stop();
    // Waits, on the main thread, until the job and its end-of-job call are done.
    void Wait();
    // Waits up to `ms` until no job runs; true when none does. Only for a host whose main-thread
    // calls run at once, on the job's thread: nothing is served meanwhile.
    bool WaitForEnd(std::uint32_t ms);
    // For an owner that is going away: stops a running job and waits for it; its end-of-job
    // call, if it has not run yet, never runs.
    void Shutdown();

private:
    void Join();

    UsbLink& link_;
    WriteHost& host_;
    Clock& clock_;
    Tones& tones_;
    std::unique_ptr<TWriteFirmware> job_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> thread_done_{true};
    std::atomic<bool> abandoned_{false};  // the owner is going away: no end-of-job call
    std::mutex end_mutex_;                // pairs with ended_ for WaitForEnd
    std::condition_variable ended_;
};

}  // namespace ff
