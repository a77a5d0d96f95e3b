#include "device/write_session.h"

namespace ff {

WriteSession::~WriteSession() { Shutdown(); }

void WriteSession::Shutdown() {
    if (!thread_done_) {
        abandoned_ = true;
        link_.CloseDevice();
        host_.ServeUntil([this] { return thread_done_.load(); });
    }
    Join();
}

void WriteSession::Join() {
    if (thread_.joinable()) thread_.join();
}

bool WriteSession::Start(std::span<const std::uint8_t> payload, const TFirmwareVersion& loader,
                         std::string_view image_type,
                         std::function<void(const WriteResult&)> on_end) {
    if (running_) return false;
    Join();  // a finished job's thread ends right after its end-of-job call
    job_ = std::make_unique<TWriteFirmware>(link_, host_, clock_, tones_);
    job_->SetJob(payload, loader, image_type);
    running_ = true;
    thread_done_ = false;
    thread_ = std::thread([this, on_end = std::move(on_end)] {
        const std::uint32_t start = clock_.TickMs();
        job_->Execute();
        const WriteResult result{job_->Succeeded, job_->LastStatus, job_->ProtectedSectors(),
                                 clock_.TickMs() - start, job_->Failure};
        host_.RunOnMainThread([&] {
            if (!abandoned_ && on_end) on_end(result);
            running_ = false;
        });
        running_ = false;  // also when the main thread would no longer serve the call
        {
            std::lock_guard lock(end_mutex_);
            thread_done_ = true;
        }
        ended_.notify_all();
    });
    return true;
}

void WriteSession::Stop() { link_.CloseDevice(); }

bool WriteSession::WaitForEnd(std::uint32_t ms) {
    std::unique_lock lock(end_mutex_);
    return ended_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void WriteSession::Wait() {
    host_.ServeUntil([this] { return thread_done_.load(); });
    Join();
}

}  // namespace ff
