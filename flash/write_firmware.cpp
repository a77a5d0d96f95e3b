#include "flash/write_firmware.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "link/frames.h"
#include "link/text_catalog.h"

namespace ff {
namespace {

constexpr std::uint32_t kBlockBeepHz = 500;
constexpr std::uint32_t kBlockBeepMs = 50;

std::string Format(const char* pattern, int a) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

}  // namespace

// This default polls and runs no main-thread call itself. A host that queues those calls for the
// main thread has to override it, or the job and this loop would wait for one another.
void WriteHost::ServeUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WriteResultReport DescribeWriteResult(bool succeeded, int last_status) {
    if (succeeded) return {Translate("Прошивка завершена успешно"), false};
    if (last_status == stDeviceBlocked) return {Translate("Прибор заблокирован"), true};
    // A failure with stOk left no refusal code to show: the job ended through silence, a malformed
    // reply, an exception or a missing image.
    if (last_status == stOk) return {Translate("Ошибка при прошивке"), true};
    return {Format(Translate("Ошибка %d при прошивке"), last_status), true};
}

TWriteFirmware::TWriteFirmware(UsbLink& link, WriteHost& host, Clock& clock, Tones& tones)
    : link_(link), host_(host), clock_(clock), tones_(tones) {
    geometry_ = SelectSectorMap(LoaderVersion);
    FirstSector = geometry_.first_sector;
    LastSector = geometry_.last_sector;
}

TWriteFirmware::~TWriteFirmware() = default;

ZeroFilledBuffer::ZeroFilledBuffer(std::size_t size)
    : bytes_(static_cast<std::uint8_t*>(std::calloc(size, 1))), size_(size) {
    if (!bytes_ && size != 0) throw std::bad_alloc();
}

void ZeroFilledBuffer::Free::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

void TWriteFirmware::SetJob(std::span<const std::uint8_t> payload, const TFirmwareVersion& loader,
                            std::string_view image_type) {
    if (payload.empty()) return;
    const std::size_t kept = std::min(payload.size(), kWorkerImageSize);
    // A new buffer keeps the tail zero; reusing the old one would leave bytes of a longer earlier
    // payload past the end of a shorter one.
    Image = ZeroFilledBuffer(kWorkerImageSize);
    std::copy_n(payload.begin(), kept, Image.begin());
    ImageLength = static_cast<std::uint32_t>(kept);
    cut_bytes_ = static_cast<std::uint32_t>(payload.size() - kept);
    LoaderVersion = loader;
    geometry_ = SelectSectorMap(LoaderVersion);
    FirstSector = geometry_.first_sector;
    LastSector = geometry_.last_sector;
    command_set_ = SelectFlashCommandSet(LoaderVersion, image_type);
}

void TWriteFirmware::Log(WorkerLine line) {
    LogLine = std::move(line);
    host_.RunOnMainThread([this] { SyncLog(); });
}

void TWriteFirmware::SyncLog() {
    if (LogLine) {
        LogLine->elapsed_ms = clock_.TickMs() - WriteStartTick;
        host_.AppendWorkerLine(*LogLine);
    }
    LogLine.reset();
}

namespace {

WorkerLine Line(WorkerLineKind kind, std::optional<int> sector = std::nullopt) {
    WorkerLine line;
    line.kind = kind;
    line.sector = sector;
    return line;
}

}  // namespace

void TWriteFirmware::ProgressUpdate() {
    // Without a block to write there is no percentage; the job fails as on any exception.
    if (TotalBlocks == 0) throw std::domain_error(Translate("деление на ноль: нет блоков для записи"));
    // On the 27-sector map, sectors 4 to 26 hold 968 blocks. If one 32 KB sector is all 0xFF,
    // TotalBlocks is 904, yet skipped sectors also advance DoneBlocks, so the last call gives 968
    // / 904, or 107 percent.
    const int percent = static_cast<int>(static_cast<double>(DoneBlocks) / TotalBlocks * 100.0);
    host_.RunOnMainThread([this, percent] { host_.SetProgress(percent); });
}

// During the write loop BytesWritten equals the payload offset of the sector being asked about, so
// sectors must come in ascending order; once it reaches ImageLength, the rest is zero fill. The
// subspan stays inside the 0x80000-byte buffer, as the largest map capacity is 0x7A000.
bool TWriteFirmware::SectorHasData(std::uint16_t n) const {
    if (BytesWritten >= ImageLength) return false;
    const std::size_t offset = geometry_.PayloadOffset(n);
    return SectorBytesHoldData(std::span(Image).subspan(offset, SectorSize(n)));
}

void TWriteFirmware::Execute() {
    Succeeded = false;
    LastStatus = stOk;
    Failure = JobFailure::None;
    TotalBlocks = 0;
    BytesWritten = 0;
    protected_sectors_.clear();
    WriteStartTick = clock_.TickMs();
    Log(Line(WorkerLineKind::JobStart));
    bool completed = false;
    try {
        if (Image.empty()) {
            Log(Line(WorkerLineKind::NoData));
        } else {
            if (cut_bytes_ > 0) {
                WorkerLine cut = Line(WorkerLineKind::PayloadCut);
                cut.count = cut_bytes_;
                Log(std::move(cut));
            }
            for (int n = FirstSector; n <= LastSector; ++n) {
                if (SectorHasData(static_cast<std::uint16_t>(n))) {
                    TotalBlocks = static_cast<std::uint16_t>(TotalBlocks + geometry_.BlockCount(n));
                }
            }
            DoneBlocks = 0;
            completed = true;
            for (int n = 0; n <= LastSector && completed; ++n) {
                const auto sector = static_cast<std::uint16_t>(n);
                if (n < FirstSector) {
                    Log(Line(WorkerLineKind::ReadOnlySkip, n));
                    continue;
                }
                Log(Line(WorkerLineKind::SectorStart, n));
                if (SectorHasData(sector)) {
                    completed = EraseSector(sector) && WriteSector(sector);
                } else {
                    Log(Line(WorkerLineKind::EmptySkip, n));
                    // An empty sector inside the payload still uses up its bytes, so the zero
                    // fill past the payload's end is never taken for data and written.
                    BytesWritten += SectorSize(sector);
                    DoneBlocks = static_cast<std::uint16_t>(DoneBlocks + geometry_.BlockCount(n));
                    ProgressUpdate();
                }
            }
        }
    } catch (const std::exception& e) {
        completed = false;
        Failure = JobFailure::Broken;
        WorkerLine broke_off = Line(WorkerLineKind::Exception);
        broke_off.detail = e.what();
        Log(std::move(broke_off));
    }
    Log(Line(WorkerLineKind::JobEnd));
    Succeeded = completed;
    if (Succeeded) Failure = JobFailure::None;
    else if (Failure == JobFailure::None) Failure = JobFailure::Broken;
}

bool TWriteFirmware::FlashStep(std::span<const std::uint8_t> request,
                               std::span<std::uint8_t, kFlashReplyCapacity> reply,
                               const std::function<FlashReply(int received)>& judge,
                               std::uint16_t sector, bool erasing) {
    // Retried only while no usable reply comes; a malformed or refusing reply ends the step.
    // The last attempt's failure is the step's.
    for (int attempt = 0; attempt < kFlashAttempts; ++attempt) {
        if (!link_.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) {
            Failure = JobFailure::NotSent;
            continue;
        }
        const FlashReply judged =
            judge(link_.ReceiveReply(reply.data(), kFlashReplyCapacity, kFlashTimeoutMs));
        if (judged.kind == FlashReplyKind::NoReply) {
            Failure = JobFailure::NoReply;
            continue;
        }
        if (judged.kind == FlashReplyKind::Malformed) {
            Failure = JobFailure::Malformed;
            return false;
        }
        LastStatus = judged.status;
        const bool done = judged.status == stOk || judged.status == stSectorProtected;
        Failure = done ? JobFailure::None : JobFailure::Refused;
        if (judged.status == stSectorProtected) {
            if (protected_sectors_.empty() || protected_sectors_.back() != sector) {
                protected_sectors_.push_back(sector);
            }
            WorkerLine warning = Line(WorkerLineKind::Protected, sector);
            warning.erase = erasing;
            Log(std::move(warning));
        }
        return judged.status == stOk || judged.status == stSectorProtected;
    }
    return false;
}

bool TWriteFirmware::EraseSector(std::uint16_t n) {
    Log(Line(WorkerLineKind::Erase, n));
    const auto request = EraseRequest(command_set_.erase, n);
    std::array<std::uint8_t, kFlashReplyCapacity> reply{};
    const bool erased = FlashStep(
        request, reply, [&](int received) { return JudgeEraseReply(reply, received, n); }, n, true);
    WorkerLine result = Line(WorkerLineKind::EraseResult, n);
    result.ok = erased;
    Log(std::move(result));
    return erased;
}

bool TWriteFirmware::WriteSector(std::uint16_t n) {
    Log(Line(WorkerLineKind::WriteStart, n));
    std::array<std::uint8_t, kBlockFrameSize> frame{};
    std::array<std::uint8_t, kFlashReplyCapacity> reply{};
    const std::uint32_t blocks = geometry_.BlockCount(n);
    BytesWritten += SectorSize(n);
    bool written = true;
    for (std::uint32_t k = 0; k < blocks && written; ++k) {
        WorkerLine block = Line(WorkerLineKind::Block, n);
        block.block = static_cast<int>(k);
        block.blocks = static_cast<int>(blocks);
        Log(std::move(block));
        const std::uint32_t address = geometry_.map[n].start + k * kBlockSize;
        const auto data = std::span(Image).subspan(address - geometry_.BaseAddress(), kBlockSize);
        frame.fill(0);
        FormRequest(frame, command_set_.write, n, address, data);
        if (std::ranges::all_of(data, [](std::uint8_t b) { return b == 0xFF; })) {
            tones_.Beep(kBlockBeepHz, kBlockBeepMs);
            WorkerLine only_ff = Line(WorkerLineKind::AllFfBlock, n);
            only_ff.block = static_cast<int>(k);
            only_ff.blocks = static_cast<int>(blocks);
            Log(std::move(only_ff));
        }
        written = FlashStep(
            frame, reply, [&](int received) { return JudgeWriteReply(reply, received, n, address); },
            n, false);
        if (written) {
            ++DoneBlocks;
            ProgressUpdate();
        }
    }
    if (written) {
        Log(Line(WorkerLineKind::SectorWritten, n));
    } else {
        WorkerLine failed = Line(WorkerLineKind::SectorFailed, n);
        failed.reply = ReadHeader(reply.data());
        Log(std::move(failed));
    }
    return written;
}

}  // namespace ff
