#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flash/sector_maps.h"
#include "flash/worker_line.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/frames.h"
#include "link/tones.h"
#include "link/usb_link.h"

namespace ff {

inline constexpr std::size_t kWorkerImageSize = 524288;  // 512 KB
inline constexpr int kFlashAttempts = 3;

// A job's image buffer: the image, then zeros. Its memory comes zeroed from calloc, which hands a
// block this size out as fresh pages that read as zero until written, so the zeros cost no
// clearing: with a hundred devices starting at once, clearing 512 KB each took a noticeable part
// of the run's processor time.
class ZeroFilledBuffer {
public:
    ZeroFilledBuffer() = default;
    explicit ZeroFilledBuffer(std::size_t size);

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

// What a write job needs of its owner: a main thread for its calls, and a place for what it
// tells. The job calls RunOnMainThread and waits until the function has run there; the other
// calls are made only from inside such a function. The device layer's write flow is the one
// owner: it turns the lines and progress into its session's events.
class WriteHost {
public:
    virtual ~WriteHost() = default;
    virtual void RunOnMainThread(const std::function<void()>& fn) = 0;
    // One finished log line, as values; WorkerLineText makes its text.
    virtual void AppendWorkerLine(const WorkerLine& line) = 0;
    // Percent of blocks done; may exceed 100 (shown as a full bar).
    virtual void SetProgress(int percent) = 0;
    // Waits until `done` answers true, meanwhile running the main-thread calls that a job makes
    // (a window keeps its event loop turning). Called on the main thread.
    virtual void ServeUntil(const std::function<bool()>& done);
};

// Why a job did not complete, as the job saw it.
enum class JobFailure {
    None,
    NotSent,    // a request could not be handed to the device (it went away, or was closed)
    NoReply,    // requests went out and no reply came
    Malformed,  // a reply came that does not answer the request
    Refused,    // the device answered with a refusing status (LastStatus)
    Broken,     // the job broke off (no data, an exception)
};

// The user's report of a finished job.
struct WriteResultReport {
    std::string text;
    bool is_error;
};
WriteResultReport DescribeWriteResult(bool succeeded, int last_status);

// One write job: erases and writes every sector of the selected map that
// holds data, in 512-byte blocks. Everything it needs is copied in by SetJob, so several jobs
// can run at once on several devices.
class TWriteFirmware {
public:
    TWriteFirmware(UsbLink& link, WriteHost& host, Clock& clock, Tones& tones);
    ~TWriteFirmware();
    TWriteFirmware(const TWriteFirmware&) = delete;
    TWriteFirmware& operator=(const TWriteFirmware&) = delete;

    // Copies the payload (into a 512 KB buffer, zero-filled past its end; a longer payload is cut
    // there) and the loader's record, and chooses the sector map and flash command set. A count
    // of 0 sets nothing: the job will fail.
    void SetJob(std::span<const std::uint8_t> payload, const TFirmwareVersion& loader,
                std::string_view image_type);

    // The job's body, run on the thread of its WriteSession; tests may call it directly.
    void Execute();

    // Results, read once Execute has returned.
    bool Succeeded = false;
    int LastStatus = 0;
    JobFailure Failure = JobFailure::None;
    std::uint16_t TotalBlocks = 0;
    std::uint16_t DoneBlocks = 0;
    std::uint32_t BytesWritten = 0;
    int FirstSector = 0;
    int LastSector = 0;  // from the sector map, as SetJob chooses it
    std::uint32_t ImageLength = 0;
    const JobGeometry& geometry() const { return geometry_; }
    FlashCommandSet command_set() const { return command_set_; }
    // Sectors the device reported protected (status 131) during the job, in order.
    const std::vector<int>& ProtectedSectors() const { return protected_sectors_; }

private:
    bool SectorHasData(std::uint16_t n) const;
    // One erase or block-write request with its attempts; true when done or protected.
    bool FlashStep(std::span<const std::uint8_t> request,
                   std::span<std::uint8_t, kFlashReplyCapacity> reply,
                   const std::function<FlashReply(int received)>& judge, std::uint16_t sector,
                   bool erasing);
    bool EraseSector(std::uint16_t n);
    bool WriteSector(std::uint16_t n);
    void Log(WorkerLine line);
    void SyncLog();
    void ProgressUpdate();
    std::uint32_t SectorSize(std::uint16_t n) const { return geometry_.map[n].size; }

    UsbLink& link_;
    WriteHost& host_;
    Clock& clock_;
    Tones& tones_;

    ZeroFilledBuffer Image;           // empty, or exactly kWorkerImageSize bytes
    std::uint32_t cut_bytes_ = 0;     // payload bytes beyond the buffer
    TFirmwareVersion LoaderVersion;
    JobGeometry geometry_;
    FlashCommandSet command_set_{cmdEraseA, cmdWriteA, 'A'};
    std::optional<WorkerLine> LogLine;
    std::uint32_t WriteStartTick = 0;
    std::vector<int> protected_sectors_;
};

}  // namespace ff
