/*
 * Runs one firmware write over a USB link, taking the sectors of the chosen map in ascending
 * order: erase, then write block by block, skipping sectors without data. SetJob has to come
 * before Execute, since it supplies the image, the map and the command codes. Erases and block
 * writes both go through FlashStep, which does the retries and records the device's status; a
 * false from it ends the job. Log lines, progress and error reports reach the WriteHost through
 * RunOnMainThread.
 */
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

std::string StampedLine(std::uint32_t elapsed_ms, const std::string& line) {
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "(%05u) ", elapsed_ms);
    return stamp + line;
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

// LogLine is a single slot shared by two threads. This works because RunOnMainThread returns after
// SyncLog has run, so the next call cannot overwrite a line still in use.
void TWriteFirmware::Log(std::string line) {
    LogLine = std::move(line);
    host_.RunOnMainThread([this] { SyncLog(); });
}

void TWriteFirmware::SyncLog() {
    if (host_.IsLogVisible() && !LogLine.empty()) {
        host_.AppendWorkerLine(StampedLine(clock_.TickMs() - WriteStartTick, LogLine));
    }
    LogLine.clear();
}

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
    TotalBlocks = 0;
    BytesWritten = 0;
    protected_sectors_.clear();
    WriteStartTick = clock_.TickMs();
    Log(Translate("Начало прошивки."));
    bool completed = false;
    try {
        if (Image.empty()) {
            Log(Translate("Нет данных для записи."));
        } else {
            if (cut_bytes_ > 0) {
                Log(Format(Translate("Прошивка длиннее 512 КБ: последние %d байт не записываются."),
                           static_cast<int>(cut_bytes_)));
            }
            // BytesWritten is still 0 in this pass, so zero fill past the payload counts towards
            // TotalBlocks too. The write loop skips those sectors but adds their blocks to
            // DoneBlocks, which lets the bar reach 100.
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
                    Log(Format(Translate("Cектор %d только для чтения. Пропускаем."), n));
                    continue;
                }
                Log(Format(Translate("Перепрошивка сектора %d:"), n));
                if (SectorHasData(sector)) {
                    completed = EraseSector(sector) && WriteSector(sector);
                } else {
                    Log(Format(Translate("Сектор %d пустой. Пропускаем."), n));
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
        Log(std::string(Translate("Исключение при прошивке: ")) + e.what());
    }
    Log(Translate("Прошивка завершена."));
    Succeeded = completed;
}

bool TWriteFirmware::FlashStep(std::span<const std::uint8_t> request,
                               std::span<std::uint8_t, kFlashReplyCapacity> reply,
                               const std::function<FlashReply(int received)>& judge,
                               std::uint16_t sector, const char* protected_line) {
    // Retried only while no usable reply comes; a malformed or refusing reply ends the step.
    for (int attempt = 0; attempt < kFlashAttempts; ++attempt) {
        // A failed send uses up an attempt just as silence does.
        if (!link_.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) continue;
        const FlashReply judged =
            judge(link_.ReceiveReply(reply.data(), kFlashReplyCapacity, kFlashTimeoutMs));
        if (judged.kind == FlashReplyKind::NoReply) continue;
        if (judged.kind == FlashReplyKind::Malformed) return false;
        LastStatus = judged.status;
        if (judged.status == stSectorProtected) {
            // The erase and the block writes of one sector can all report it protected. Sectors
            // come in ascending order, so comparing with the last entry is enough to list it once.
            if (protected_sectors_.empty() || protected_sectors_.back() != sector) {
                protected_sectors_.push_back(sector);
            }
            Log(protected_line);
        }
        return judged.status == stOk || judged.status == stSectorProtected;
    }
    return false;
}

bool TWriteFirmware::EraseSector(std::uint16_t n) {
    Log(Format(Translate("Стираем сектор %d..."), n));
    const auto request = EraseRequest(command_set_.erase, n);
    std::array<std::uint8_t, kFlashReplyCapacity> reply{};
    const bool erased = FlashStep(
        request, reply, [&](int received) { return JudgeEraseReply(reply, received, n); }, n,
        Translate("Сектор защищен от стирания"));
    Log(Format(Translate("Стирание сектора %d: "), n) + (erased ? "OK" : Translate("Ошибка!")));
    return erased;
}

bool TWriteFirmware::WriteSector(std::uint16_t n) {
    Log(Format(Translate("Запись сектора %d:"), n));
    std::array<std::uint8_t, kBlockFrameSize> frame{};
    std::array<std::uint8_t, kFlashReplyCapacity> reply{};
    const std::uint32_t blocks = geometry_.BlockCount(n);
    BytesWritten += SectorSize(n);
    bool written = true;
    for (std::uint32_t k = 0; k < blocks && written; ++k) {
        Log(Format(Translate("  Часть %d из "), static_cast<int>(k)) + std::to_string(blocks));
        // The frame carries the flash address, while the image starts at the base address. On the
        // 27-sector map, block 1 of sector 12 has address 0x28200 and comes from image offset
        // 0x24200.
        const std::uint32_t address = geometry_.map[n].start + k * kBlockSize;
        const auto data = std::span(Image).subspan(address - geometry_.BaseAddress(), kBlockSize);
        frame.fill(0);
        FormRequest(frame, command_set_.write, n, address, data);
        // Such a block turns up when other blocks of the sector hold data. It is reported, then
        // still sent and counted.
        if (std::ranges::all_of(data, [](std::uint8_t b) { return b == 0xFF; })) {
            tones_.Beep(kBlockBeepHz, kBlockBeepMs);
            host_.RunOnMainThread([this] { host_.ReportError("Block contain only FF"); });
        }
        written = FlashStep(
            frame, reply, [&](int received) { return JudgeWriteReply(reply, received, n, address); },
            n, Translate("Сектор защищен от записи"));
        if (written) {
            ++DoneBlocks;
            ProgressUpdate();
        }
    }
    if (written) {
        Log(Format(Translate("Сектор %d записан"), n));
    } else {
        // These numbers come from whatever the reply buffer holds after the failed step, so after
        // a silent device they need not belong to the failing block.
        const TPacketHeader h = ReadHeader(reply.data());
        char text[160];
        std::snprintf(text, sizeof text, Translate("Ошибка при записи сектора %d (%d, %d, %d, %d, %u)"), n,
                      h.Length, h.HeaderLength, h.Code, h.Sector, h.Address);
        Log(text);
    }
    return written;
}

}  // namespace ff
