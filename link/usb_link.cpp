#include "link/usb_link.h"

#include <algorithm>
#include <cstring>

#include "link/frames.h"

namespace ff {

namespace {

constexpr auto kHeader = static_cast<std::uint32_t>(kHeaderSize);

// How many bytes make the answer to a frame complete: its header's Length, at least the header,
// at most what the caller can take.
std::uint32_t FrameAnswerSize(const std::uint8_t* buffer, std::uint32_t got, std::uint32_t capacity) {
    if (got < kHeader) return std::min(kHeader, capacity);
    const std::uint32_t length = ReadHeader(buffer).Length;
    return std::min(std::max(length, kHeader), capacity);
}

bool IsFrame(const std::uint8_t* bytes, std::uint32_t count) {
    return count >= kHeader && ReadHeader(bytes).HeaderLength == kHeader;
}

// The kind of answer a send asks for: a frame's command code and length, or a text's length.
std::uint32_t AnswerKind(const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint32_t code = IsFrame(bytes, count) ? ReadHeader(bytes).Code : 0xFFFF;
    return code << 16 | std::min<std::uint32_t>(count, 0xFFFF);
}

}  // namespace

void UsbLink::ChooseDevice(DeviceChoice choice) {
    std::lock_guard lock(mutex_);
    choice_ = std::move(choice);
}

bool UsbLink::OpenDevice() {
    std::unique_lock lock(mutex_);
    if (handle_ != kNoHandle) return true;
    DriverHandle handle = kNoHandle;
    const DriverStatus opened = choice_.port     ? driver_.OpenByPortPath(*choice_.port, handle)
                                : choice_.serial ? driver_.OpenBySerial(*choice_.serial, handle)
                                                 : driver_.OpenByIndex(choice_.index, handle);
    last_open_status_ = opened;
    if (opened != DriverStatus::Ok) return false;
    handle_ = handle;
    CountOpenDevice(+1);
    last_open_status_ = driver_.SetTimeouts(handle_, kDriverTimeoutMs, kDriverTimeoutMs);
    if (last_open_status_ == DriverStatus::Ok) return true;
    lock.unlock();
    CloseDevice();
    return false;
}

DriverStatus UsbLink::LastOpenStatus() const {
    std::lock_guard lock(mutex_);
    return last_open_status_;
}

void UsbLink::CloseDevice() {
    std::lock_guard lock(mutex_);
    if (handle_ == kNoHandle) return;
    driver_.Reset(handle_);
    driver_.Close(handle_);
    handle_ = kNoHandle;
    CountOpenDevice(-1);
}

bool UsbLink::IsOpen() const {
    std::lock_guard lock(mutex_);
    return handle_ != kNoHandle;
}

bool UsbLink::SendPacket(const std::uint8_t* bytes, std::uint32_t count) {
    if (clock_.Cancelled()) return false;
    {
        std::lock_guard lock(mutex_);
        last_request_framed_ = IsFrame(bytes, count);
        if (count != 0) driver_.ExpectAnswer(handle_, AnswerKind(bytes, count));
        driver_.Purge(handle_, kPurgeRx | kPurgeTx);
    }
    if (count == 0) return true;
    const std::uint32_t pieces = (count + kMaxChunk - 1) / kMaxChunk;
    // Where the clock's pacer paces the pieces on a thread of its own, a piece gives way to whoever
    // holds the link (a close, say) and is tried again, rather than hold up other devices' pieces.
    const auto write_piece = [&](std::uint32_t piece, bool may_block) {
        if (clock_.Cancelled()) return Pacer::Step::Failed;
        std::unique_lock lock(mutex_, std::defer_lock);
        if (may_block) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return Pacer::Step::Busy;
        }
        const std::uint32_t sent = piece * kMaxChunk;
        const std::uint32_t chunk = std::min<std::uint32_t>(kMaxChunk, count - sent);
        std::uint32_t written = 0;
        const DriverStatus status = driver_.WritePiece(handle_, {bytes + sent, chunk}, written, piece + 1 == pieces);
        return status == DriverStatus::Ok && written == chunk ? Pacer::Step::Done : Pacer::Step::Failed;
    };
    if (write_piece(0, true) != Pacer::Step::Done || clock_.Cancelled()) return false;
    const bool sent = clock_.pacer().Run(kChunkPauseMs, pieces - 1, [&](std::uint32_t i, bool may_block) {
        return write_piece(i + 1, may_block);
    });
    return sent && !clock_.Cancelled();
}

int UsbLink::ReceiveReply(std::uint8_t* buffer, std::uint32_t capacity, int timeout_ms) {
    const std::uint32_t start = clock_.TickMs();
    std::memset(buffer, 0, capacity);
    const auto timeout = static_cast<std::uint32_t>(std::max(timeout_ms, 0));
    // Short waits poll without pause; a 1 s wait pauses 1 ms between polls.
    const std::uint32_t pause = timeout / 1000;
    bool framed = false;
    {
        std::lock_guard lock(mutex_);
        framed = last_request_framed_;
    }

    std::uint32_t got = 0;
    std::uint32_t last_piece_at = start;
    while (clock_.TickMs() - start <= timeout) {
        if (clock_.Cancelled()) return -1;
        DriverHandle handle = kNoHandle;
        {
            std::lock_guard lock(mutex_);
            if (handle_ == kNoHandle) return -1;
            handle = handle_;
            std::uint32_t queued = 0;
            // A failed look is polled again: a device that has gone is told by the closing of
            // the link, not by the wait.
            driver_.QueueStatus(handle_, queued);
            if (queued != 0) {
                // Take all that is queued now, right after the piece arrived.
                queued = 0;
                driver_.QueueStatus(handle_, queued);
                if (queued == 0 && got == 0) return -1;
                if (queued > capacity - got) return -1;  // left for the next send's purge
                if (queued != 0) {
                    std::uint32_t read = 0;
                    if (driver_.Read(handle_, {buffer + got, queued}, read) != DriverStatus::Ok) return -1;
                    got += std::min(read, queued);
                    last_piece_at = clock_.TickMs();
                    if (framed && got >= FrameAnswerSize(buffer, got, capacity)) {
                        return static_cast<int>(got);
                    }
                }
            }
        }
        const std::uint32_t now = clock_.TickMs();
        if (!framed && got > 0 && now - last_piece_at >= kTextQuietGapMs) {
            return static_cast<int>(got);
        }
        // Wait for the next piece outside the lock, so that a close is never held up; in short
        // steps, so that a cancel or the quiet gap is seen in time.
        std::uint32_t wait = std::min(kLongestDriverWaitMs, timeout - std::min(timeout, now - start) + 1);
        if (!framed && got > 0) wait = std::min(wait, kTextQuietGapMs - (now - last_piece_at));
        if (!driver_.WaitForBytes(handle, wait)) clock_.SleepMs(pause);
    }
    return got > 0 ? static_cast<int>(got) : -1;
}

DriverStatus UsbLink::DeviceInfo(std::string& description, std::string& serial) {
    std::lock_guard lock(mutex_);
    if (handle_ == kNoHandle) return DriverStatus::DeviceNotOpened;
    return driver_.DeviceInfo(handle_, description, serial);
}

ExchangeTiming UsbLink::Timing() {
    std::lock_guard lock(mutex_);
    if (handle_ == kNoHandle) return {};
    return driver_.Timing(handle_);
}

}  // namespace ff
