/*
 * Runs the firmware writing job against a simulated device and checks three traces of it: the
 * requests the device received, the bytes left in its flash, and the log lines and progress given
 * to the host. Most tests configure a device, often with faults, then call Write(), which opens
 * the link and executes the worker on the calling thread, so everything is settled when it
 * returns. The clock is a fake one shared by bus, link and worker. Tests after these check log
 * texts and result messages alone, and the last one runs the job on a second thread.
 */
#include "device/write_session.h"
#include "flash/write_firmware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/discovery.h"
#include "image/demo_image.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/fake_clock.h"
#include "support/sim_faults.h"
#include "support/recorders.h"

namespace ff {
namespace {

using sim::DeviceConfig;
using sim::Fault;
using testing::Contains;
using testing::HasSubstr;
using testing_support::DirectHost;
using testing_support::FakeClock;
using testing_support::FaultOn;
using testing_support::RecordingTones;
using Bytes = std::vector<std::uint8_t>;

class WriteJob : public testing::Test {
protected:
    // Declaration order matters: bus takes the clock, and link takes both, so each must be built
    // before and destroyed after its users.
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    UsbLink link{bus, clock};
    DirectHost host;
    RecordingTones tones;

    // Write() takes its loader version from device 0, so the first device added is the one whose
    // configuration counts.
    sim::Device& Add(DeviceConfig config = {}) { return bus.AddDevice(std::move(config)); }

    // The part id is a separate setting of the device, not part of the version string, so it is
    // filled in after parsing. It decides the sector map and can decide the command set.
    static TFirmwareVersion LoaderOf(const DeviceConfig& c) {
        TFirmwareVersion loader;
        loader.Parse(c.loader_version);
        loader.PartId = c.part_id;
        return loader;
    }

    // Writes `payload` into the first device and returns the finished worker.
    std::unique_ptr<TWriteFirmware> Write(const Bytes& payload, const char* image_type = "PRMA") {
        // The worker keeps working with the fixture's link, host, clock and tones, so it must not
        // be used after the fixture is gone. It is returned for its result fields, which are read
        // after the link is closed.
        auto worker = std::make_unique<TWriteFirmware>(link, host, clock, tones);
        EXPECT_TRUE(link.OpenDevice());
        // The job must be set before Execute(), which runs it to the end right here rather than on
        // a thread.
        worker->SetJob(payload, LoaderOf(bus.device(0).config()), image_type);
        worker->Execute();
        link.CloseDevice();
        return worker;
    }

    static std::vector<TPacketHeader> Requests(const sim::Device& d, std::uint16_t code) {
        std::vector<TPacketHeader> out;
        for (const auto& r : d.Requests()) {
            // The size check comes first because ReadHeader needs a full header; shorter requests
            // are left out of the counts.
            if (r.size() >= kHeaderSize && ReadHeader(r.data()).Code == code) out.push_back(ReadHeader(r.data()));
        }
        return out;
    }
    // Counts whole texts that are equal, not substrings. These texts come without the time stamp
    // that host.lines carries.
    std::size_t CountText(const std::string& text) const {
        const auto texts = host.Texts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }
};

TEST_F(WriteJob, BuiltinImageOnThe28SectorMap) {
    const sim::Device& d = Add();
    const Bytes payload = DemoPayload();
    const auto job = Write(payload);

    EXPECT_TRUE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 128);
    // Counts all writable sectors, 4 to 27, though the payload ends in sector 16: 4 * 8 + 14 * 64
    // + 6 * 8 = 976.
    EXPECT_EQ(job->TotalBlocks, 976);
    EXPECT_EQ(job->command_set().name, 'B');  // PRMA image, loader 1.4
    for (int n = 0; n < 4; ++n) {
        // The first letter of this line is a Latin C, unlike the Cyrillic one in the other sector
        // lines; retyped in Cyrillic, it would match nothing.
        EXPECT_EQ(CountText("Cектор " + std::to_string(n) + " только для чтения. Пропускаем."), 1u);
    }
    // One erase for each of the sectors 4 to 16. Their blocks are 4 * 8 + 9 * 64 = 608.
    EXPECT_EQ(Requests(d, cmdEraseB).size(), 13u);
    EXPECT_EQ(Requests(d, cmdWriteB).size(), 608u);
    EXPECT_EQ(Requests(d, cmdEraseA).size() + Requests(d, cmdWriteA).size(), 0u);
    const Bytes flash = d.flash();
    EXPECT_EQ(Bytes(flash.begin() + 0x4000, flash.begin() + 0x50000), payload);
    // Flash before and after the payload must still be erased, which shows that neither the
    // read-only sectors nor the empty ones were written.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x4000, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x50000, flash.end(), [](auto b) { return b == 0xFF; }));
    // 608 of 976 blocks after the last write, then the empty sectors fill the bar.
    EXPECT_EQ(host.progress[607], 62);
    EXPECT_EQ(host.progress.back(), 100);
    EXPECT_EQ(CountText("Сектор 17 пустой. Пропускаем."), 1u);
    EXPECT_EQ(host.Texts().front(), "Начало прошивки.");
    EXPECT_EQ(host.Texts().back(), "Прошивка завершена.");
    EXPECT_THAT(host.lines.front(), testing::MatchesRegex("\\(0000[0-9]\\) Начало прошивки\\."));
    EXPECT_EQ(host.Count(WorkerLineKind::AllFfBlock), 0u);
    EXPECT_EQ(DescribeWriteResult(job->Succeeded, job->LastStatus).text, "Прошивка завершена успешно");
}

TEST_F(WriteJob, LogLinesOfOneSector) {
    Add();
    // Exactly one 4096-byte sector, so the log has eight parts, numbered from 0 to 7.
    Write(Bytes(4096, 0x11));
    const auto texts = host.Texts();
    const auto at = std::find(texts.begin(), texts.end(), "Перепрошивка сектора 4:");
    ASSERT_NE(at, texts.end());
    std::vector<std::string> expected = {"Перепрошивка сектора 4:", "Стираем сектор 4...",
                                         "Стирание сектора 4: OK", "Запись сектора 4:"};
    for (int k = 0; k < 8; ++k) expected.push_back("  Часть " + std::to_string(k) + " из 8");
    expected.push_back("Сектор 4 записан");
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// The listed part id gives set B although the image type is SOLO. The 8192 bytes fill sectors 10
// and 11, from 0xA000 up to 0xC000.
TEST_F(WriteJob, ThirtySectorMapUsesSetBAndPlacesThePayload) {
    DeviceConfig c;
    c.part_id = 0x26013F37;
    const sim::Device& d = Add(c);
    Bytes payload(8192);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto job = Write(payload, "SOLO");
    EXPECT_TRUE(job->Succeeded);
    const auto writes = Requests(d, cmdWriteB);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].Sector, 10);
    EXPECT_EQ(writes[0].Address, 0xA000u);
    // The second block follows 512 bytes, or 0x200, after the first.
    EXPECT_EQ(writes[1].Address, 0xA200u);
    const auto first = d.Requests()[1];  // erase, then the first block
    // Data starts after 14 header bytes. Comparing up to the end of the request also fixes its
    // length at 14 + 512 bytes.
    EXPECT_EQ(Bytes(first.begin() + 14, first.end()), Bytes(payload.begin(), payload.begin() + 512));
    const Bytes flash = d.flash();
    EXPECT_EQ(Bytes(flash.begin() + 0xA000, flash.begin() + 0xC000), payload);
    EXPECT_EQ(Requests(d, cmdEraseA).size(), 0u);
}

// The image type stays PRMA, so the loader version alone leads to set A. A payload of 100 bytes
// still costs one erase and all eight blocks of sector 4, since a sector is written whole.
TEST_F(WriteJob, CommandSetAForOlderLoaders) {
    DeviceConfig c;
    c.loader_version = "BOOT-1.3";
    const sim::Device& d = Add(c);
    EXPECT_TRUE(Write(Bytes(100, 1))->Succeeded);
    EXPECT_EQ(Requests(d, cmdEraseA).size(), 1u);
    EXPECT_EQ(Requests(d, cmdWriteA).size(), 8u);
}

TEST_F(WriteJob, ProtectedEraseAndProtectedBlocksCountAsDone) {
    DeviceConfig c;
    Fault erase = FaultOn(cmdEraseB, Fault::Action::Status, 5);
    // Status 131 stands for protection here: the worker logs it and goes on as if the step had
    // succeeded.
    erase.status = 131;
    c.faults = {erase};
    c.protected_sectors = {4};
    const sim::Device& d = Add(c);
    const auto job = Write(Bytes(8192, 0x22));
    EXPECT_TRUE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 128);
    // One line for each of the eight blocks of sector 4. Sector 5 refuses only its erase, so its
    // blocks are written normally.
    EXPECT_EQ(CountText("Сектор защищен от записи"), 8u);
    EXPECT_EQ(CountText("Сектор защищен от стирания"), 2u);  // sector 4 protected, sector 5 faulted
    EXPECT_EQ(CountText("Стирание сектора 5: OK"), 1u);
    EXPECT_EQ(Requests(d, cmdWriteB).size(), 16u);
    EXPECT_EQ(d.flash()[0x4000], 0xFF);  // protected: unchanged
    EXPECT_EQ(d.flash()[0x5000], 0x22);
    EXPECT_EQ(job->DoneBlocks, job->TotalBlocks);  // protected blocks advance the progress
    EXPECT_EQ(host.progress.back(), 100);
}

TEST_F(WriteJob, RefusedBlockEndsTheJobWithItsStatus) {
    DeviceConfig c;
    Fault refuse = FaultOn(cmdWriteB, Fault::Action::Status, 5);
    refuse.status = 140;
    c.faults = {refuse};
    const sim::Device& d = Add(c);
    const auto job = Write(Bytes(3 * 4096, 0x33));
    EXPECT_FALSE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 140);
    // The numbers come from the device's reply: the third is the status, the fourth the sector,
    // and the fifth the address, 20480 = 0x5000, where sector 5 starts.
    EXPECT_EQ(CountText("Ошибка при записи сектора 5 (14, 14, 140, 5, 20480)"), 1u);
    // A refusal is an answer, so the block is not sent again: 8 + 1 = 9.
    EXPECT_EQ(Requests(d, cmdWriteB).size(), 9u);  // sector 4, then one refused block
    EXPECT_EQ(Requests(d, cmdEraseB).size(), 2u);  // sector 6 is never touched
    EXPECT_EQ(DescribeWriteResult(false, job->LastStatus).text, "Ошибка 140 при прошивке");
}

TEST_F(WriteJob, BlockedDevice) {
    DeviceConfig c;
    c.blocked = true;
    Add(c);
    const auto job = Write(Bytes(100, 1));
    EXPECT_FALSE(job->Succeeded);
    // The status stays in LastStatus, and DescribeWriteResult has a text of its own for 138 in
    // place of the numbered one.
    EXPECT_EQ(job->LastStatus, 138);
    EXPECT_EQ(DescribeWriteResult(false, 138).text, "Прибор заблокирован");
}

TEST_F(WriteJob, UnansweredEraseFailsAfterThreeAttempts) {
    DeviceConfig c;
    Fault silent = FaultOn(cmdEraseB, Fault::Action::NoAnswer);
    // Exactly as many silences as attempts: a fourth attempt would be answered, and the job would
    // not fail.
    silent.times = 3;
    c.faults = {silent};
    const sim::Device& d = Add(c);
    const std::uint32_t start = clock.Now();
    const auto job = Write(Bytes(100, 1));
    // The waiting passes on the fake clock, so three timeouts of about a second each cost no real
    // time.
    EXPECT_GE(clock.Now() - start, 3000u);
    EXPECT_FALSE(job->Succeeded);
    // No reply brought an error status, so 128 remains. It is also the value after a successful
    // job, so Succeeded must be looked at first; with a failure, 128 gives the message without a
    // number.
    EXPECT_EQ(job->LastStatus, 128);
    EXPECT_EQ(Requests(d, cmdEraseB).size(), 3u);
    // Last but one, because the closing line is written after a failure too.
    EXPECT_EQ(host.Texts()[host.Texts().size() - 2], "Стирание сектора 4: Ошибка!");
    EXPECT_EQ(DescribeWriteResult(false, 128).text, "Ошибка при прошивке");
}

// A reply of the right size whose echo is wrong ends the step at once: no second attempt.
struct WrongEcho {
    // Used unchanged as the gtest case name, so it may hold only letters, digits and underscores.
    const char* name;
    // Both the request to be answered wrongly and the one counted afterwards.
    std::uint16_t command;
    Fault::Action action;
    const char* line;  // the job's line for the refused step
};

// WriteJob is already a testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class WrongEchoes : public WriteJob, public testing::WithParamInterface<WrongEcho> {};

TEST_P(WrongEchoes, FailAtOnce) {
    DeviceConfig c;
    c.faults = {FaultOn(GetParam().command, GetParam().action)};
    const sim::Device& d = Add(c);
    const auto job = Write(Bytes(100, 1));
    EXPECT_FALSE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 128);
    // One request shows that a wrong echo is not treated like silence, which is tried three times.
    EXPECT_EQ(Requests(d, GetParam().command).size(), 1u);
    EXPECT_EQ(CountText(GetParam().line), 1u);
}

// In the write row, 16896 is 0x4200, the address in the reply, while the block sent was the one at
// 0x4000. The status in the same reply is 128, so only comparing the echo reveals the error.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrongEchoes,
    testing::Values(WrongEcho{"EraseEchoesAnotherSector", cmdEraseB, Fault::Action::WrongSector,
                              "Стирание сектора 4: Ошибка!"},
                    WrongEcho{"WriteEchoesAnotherAddress", cmdWriteB, Fault::Action::WrongAddress,
                              "Ошибка при записи сектора 4 (14, 14, 128, 4, 16896)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WriteJob, ThreeFailedSendsShowFiveZeros) {
    DeviceConfig c;
    Fault send = FaultOn(cmdWriteB, Fault::Action::SendFails);
    // All three attempts must fail; with fewer failures a later attempt would get through.
    send.times = 3;
    c.faults = {send};
    Add(c);
    EXPECT_FALSE(Write(Bytes(100, 1))->Succeeded);
    // With no reply received, the line shows zeros for all five values. The erase before it is not
    // faulted and succeeds.
    EXPECT_EQ(CountText("Ошибка при записи сектора 4 (0, 0, 0, 0, 0)"), 1u);
}

TEST_F(WriteJob, AllFFBlockIsReportedThenWritten) {
    const sim::Device& d = Add();
    Bytes payload(4096, 0x44);
    // Bytes 512 to 1023 are block 1. The rest of the sector holds data, so the sector is not
    // skipped and this block is sent like the others.
    std::fill_n(payload.begin() + 512, 512, 0xFF);
    EXPECT_TRUE(Write(payload)->Succeeded);
    // Told as a line of its own after the block's, with the block's place.
    const auto at = std::find_if(host.worker_lines.begin(), host.worker_lines.end(),
                                 [](const WorkerLine& l) { return l.kind == WorkerLineKind::AllFfBlock; });
    ASSERT_NE(at, host.worker_lines.end());
    EXPECT_EQ(host.Count(WorkerLineKind::AllFfBlock), 1u);
    EXPECT_EQ(at->sector, 4);
    EXPECT_EQ(at->block, 1);
    EXPECT_EQ(at->blocks, 8);
    EXPECT_EQ((at - 1)->kind, WorkerLineKind::Block);
    EXPECT_EQ((at - 1)->block, 1);
    EXPECT_EQ(WorkerLineBody(*at), "Block contain only FF");
    // The block also causes a single tone, and the seven other blocks cause none.
    EXPECT_EQ(tones.beeps, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{500, 50}}));
    EXPECT_EQ(Requests(d, cmdWriteB).size(), 8u);
    const Bytes flash = d.flash();
    EXPECT_EQ(Bytes(flash.begin() + 0x4000, flash.begin() + 0x5000), payload);
}

TEST_F(WriteJob, PayloadAllErasedFailsWithDivisionByZero) {
    const sim::Device& d = Add();
    // 499712 bytes is the full capacity of the 28-sector map, so no zero fill is left that would
    // count as data. With no sector holding data there are no blocks to divide the progress by. A
    // shorter payload of 0xFF would not get here, because the zeros behind it count.
    const auto job = Write(Bytes(499712, 0xFF));
    EXPECT_FALSE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 128);
    const auto texts = host.Texts();
    ASSERT_GE(texts.size(), 4u);
    // Seen from the end: sector start, empty skip, exception, closing line. The exception comes at
    // the first skipped sector and is turned into a log line instead of leaving Execute().
    EXPECT_EQ(texts[texts.size() - 4], "Перепрошивка сектора 4:");
    EXPECT_EQ(texts[texts.size() - 3], "Сектор 4 пустой. Пропускаем.");
    EXPECT_THAT(texts[texts.size() - 2], HasSubstr("Исключение при прошивке: деление на ноль"));
    EXPECT_EQ(texts.back(), "Прошивка завершена.");
    // The exception comes before any erase, so the device has seen no request at all.
    EXPECT_TRUE(d.Requests().empty());
    EXPECT_EQ(DescribeWriteResult(job->Succeeded, job->LastStatus).text, "Ошибка при прошивке");
}

TEST_F(WriteJob, EmptyPayloadSendsNothingAndFails) {
    const sim::Device& d = Add();
    // Both the opening and the closing line are still logged, so a reader of the log sees a
    // complete job even when nothing was sent.
    const auto job = Write({});
    EXPECT_FALSE(job->Succeeded);
    EXPECT_EQ(job->LastStatus, 128);
    EXPECT_TRUE(d.Requests().empty());
    EXPECT_EQ(host.Texts().front(), "Начало прошивки.");
    EXPECT_EQ(host.Texts().back(), "Прошивка завершена.");
}

TEST_F(WriteJob, ErasedSectorInsideThePayloadLeavesFlashPastItUntouched) {
    const sim::Device& d = Add();
    Bytes payload(3 * 4096, 0x55);                     // sectors 4, 5, 6
    std::fill_n(payload.begin() + 4096, 4096, 0xFF);  // sector 5 erased
    const auto job = Write(payload);
    EXPECT_TRUE(job->Succeeded);
    // Sectors 4 and 6, the zero fill of 7 to 27; not sector 5.
    EXPECT_EQ(job->TotalBlocks, 8 + 8 + 8 + 64 * 14 + 8 * 6);
    EXPECT_EQ(CountText("Сектор 5 пустой. Пропускаем."), 1u);
    // The payload ends at 0x7000, where sector 7 starts. Its zero fill counts in TotalBlocks, but
    // it is skipped, not erased or written.
    EXPECT_EQ(CountText("Сектор 7 пустой. Пропускаем."), 1u);
    for (const auto& erase : Requests(d, cmdEraseB)) EXPECT_NE(erase.Sector, 7);
    EXPECT_EQ(Requests(d, cmdEraseB).size(), 2u);
    const Bytes flash = d.flash();
    // Zero fill written to flash would show up here as 0x00.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x7000, flash.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(host.progress.back(), 100);
}

TEST_F(WriteJob, PayloadLongerThanTheBufferIsCutWithALogLine) {
    const sim::Device& d = Add();
    Bytes payload(kWorkerImageSize + 10, 0x66);
    const auto job = Write(payload);
    EXPECT_TRUE(job->Succeeded);
    // The length is held to the buffer: of 524298 bytes, 524288 are kept, and the log names the 10
    // left over.
    EXPECT_EQ(job->ImageLength, kWorkerImageSize);
    EXPECT_EQ(CountText("Прошивка длиннее 512 КБ: последние 10 байт не записываются."), 1u);
    EXPECT_EQ(d.flash().back(), 0x66);  // the map ends before the buffer does
}

TEST(WorkerLines, StampHasAtLeastFiveDigits) {
    WorkerLine line;
    // The text of this kind needs no other field, so only the stamp varies.
    line.kind = WorkerLineKind::JobEnd;
    for (const auto& [ms, stamp] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0, "(00000) "}, {123, "(00123) "}, {100000, "(100000) "}, {1234567, "(1234567) "}}) {
        // Zeros pad the stamp to five digits, and longer times widen it instead of being cut: 123
        // gives 00123, 1234567 stays whole.
        line.elapsed_ms = ms;
        EXPECT_EQ(WorkerLineText(line), stamp + "Прошивка завершена.");
    }
}

// Each kind's text, made from its values, is the log's text as it always was.
TEST(WorkerLines, EachKindMakesItsText) {
    // Fields not set keep their defaults, and some rows rely on it: an EraseResult without ok is a
    // failure, and a Protected line without erase is about writing.
    auto line = [](WorkerLineKind kind, std::optional<int> sector = std::nullopt) {
        WorkerLine l;
        l.kind = kind;
        l.sector = sector;
        return l;
    };
    WorkerLine block = line(WorkerLineKind::Block, 4);
    block.block = 5;
    block.blocks = 64;
    WorkerLine erased = line(WorkerLineKind::EraseResult, 4);
    erased.ok = true;
    WorkerLine erase_protected = line(WorkerLineKind::Protected, 4);
    erase_protected.erase = true;
    WorkerLine failed = line(WorkerLineKind::SectorFailed, 14);
    // The log prints the first five of the six values. 229888 is 0x38200, the second block of
    // sector 14, which starts at 0x38000.
    failed.reply = {14, 14, 140, 14, 229888, 0};
    WorkerLine cut = line(WorkerLineKind::PayloadCut);
    cut.count = 17;
    WorkerLine broke_off = line(WorkerLineKind::Exception);
    broke_off.detail = "bad_alloc";
    const std::vector<std::pair<WorkerLine, std::string>> cases = {
        {line(WorkerLineKind::JobStart), "Начало прошивки."},
        {line(WorkerLineKind::NoData), "Нет данных для записи."},
        {cut, "Прошивка длиннее 512 КБ: последние 17 байт не записываются."},
        {line(WorkerLineKind::ReadOnlySkip, 0), "Cектор 0 только для чтения. Пропускаем."},
        {line(WorkerLineKind::SectorStart, 4), "Перепрошивка сектора 4:"},
        {line(WorkerLineKind::EmptySkip, 17), "Сектор 17 пустой. Пропускаем."},
        {line(WorkerLineKind::Erase, 4), "Стираем сектор 4..."},
        {erased, "Стирание сектора 4: OK"},
        {line(WorkerLineKind::EraseResult, 4), "Стирание сектора 4: Ошибка!"},
        {line(WorkerLineKind::WriteStart, 4), "Запись сектора 4:"},
        {block, "  Часть 5 из 64"},
        {line(WorkerLineKind::Protected, 4), "Сектор защищен от записи"},
        {erase_protected, "Сектор защищен от стирания"},
        {line(WorkerLineKind::SectorWritten, 4), "Сектор 4 записан"},
        {failed, "Ошибка при записи сектора 14 (14, 14, 140, 14, 229888)"},
        {broke_off, "Исключение при прошивке: bad_alloc"},
        {line(WorkerLineKind::AllFfBlock, 4), "Block contain only FF"},
        {line(WorkerLineKind::JobEnd), "Прошивка завершена."},
    };
    // Compares the body alone, without the stamp; the kind's name tells which row failed.
    for (const auto& [l, text] : cases) EXPECT_EQ(WorkerLineBody(l), text) << WorkerLineKindName(l.kind);
}

// Which lines a reader who does not want every detail is spared, by kind.
TEST(WorkerLines, WeightFollowsTheKind) {
    auto weight = [](WorkerLineKind kind, bool ok = false) {
        WorkerLine l;
        l.kind = kind;
        l.ok = ok;
        // Only the kind and ok are set, so the weight cannot depend on a sector or block number
        // here.
        return WeightOf(l);
    };
    EXPECT_EQ(weight(WorkerLineKind::Block), WorkerLineWeight::Block);
    for (WorkerLineKind k : {WorkerLineKind::ReadOnlySkip, WorkerLineKind::SectorStart, WorkerLineKind::EmptySkip,
                             WorkerLineKind::Erase, WorkerLineKind::WriteStart, WorkerLineKind::SectorWritten}) {
        EXPECT_EQ(weight(k), WorkerLineWeight::Sector) << WorkerLineKindName(k);
    }
    // The one kind here whose weight depends on its outcome.
    EXPECT_EQ(weight(WorkerLineKind::EraseResult, true), WorkerLineWeight::Sector);
    EXPECT_EQ(weight(WorkerLineKind::EraseResult, false), WorkerLineWeight::Job);  // a failure is kept
    for (WorkerLineKind k : {WorkerLineKind::JobStart, WorkerLineKind::NoData, WorkerLineKind::PayloadCut,
                             WorkerLineKind::Protected, WorkerLineKind::SectorFailed, WorkerLineKind::AllFfBlock,
                             WorkerLineKind::Exception, WorkerLineKind::JobEnd}) {
        EXPECT_EQ(weight(k), WorkerLineWeight::Job) << WorkerLineKindName(k);
    }
}

TEST(WriteResult, ReportTable) {
    // Success hides the status, even 131. On failure, 128 gives the general text, and a status
    // without a text of its own, even 0, is shown as a number.
    EXPECT_EQ(DescribeWriteResult(true, 131).text, "Прошивка завершена успешно");
    EXPECT_FALSE(DescribeWriteResult(true, 131).is_error);
    EXPECT_TRUE(DescribeWriteResult(false, 128).is_error);
    EXPECT_EQ(DescribeWriteResult(false, 0).text, "Ошибка 0 при прошивке");
}

// The worker on its own thread, the device unplugged midway, and the main thread's discovery
// pass noticing it: the job fails, the device is closed, nothing crashes.
TEST(WriteJobThreads, UnplugDuringAWrite) {
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    UsbLink link{bus, clock};
    DirectHost host;
    RecordingTones tones;
    testing_support::RecordingReports reports;
    testing_support::RecordingView view;
    Discovery discovery{link, clock, reports, view};
    DeviceConfig c;
    Fault unplug;
    unplug.command = cmdWriteB;
    // The twentieth write request is the fourth block of sector 6, after the 16 blocks of sectors
    // 4 and 5, so the job is well under way when the device goes.
    unplug.nth = 20;
    unplug.action = Fault::Action::Unplug;
    c.faults = {unplug};
    bus.AddDevice(c);
    // Atomic because the listener may run on the writing thread while the main thread polls the
    // flag.
    std::atomic<bool> gone{false};
    // Set after AddDevice, so the arrival of the device cannot raise the flag; only the unplug
    // does.
    bus.SetDeviceChangeListener([&] { gone = true; });

    WriteSession write(link, host, clock, tones);
    ASSERT_TRUE(link.OpenDevice());
    TFirmwareVersion loader;
    loader.Parse(c.loader_version);
    std::atomic<bool> terminated{false};
    WriteResult result;
    write.Start(DemoPayload(), loader, "PRMA", [&](const WriteResult& r) {
        // The result must be stored before the flag: once the main thread sees terminated, it may
        // read result without a lock.
        result = r;
        terminated = true;
    });
    while (!gone) std::this_thread::yield();
    // Called without waiting for the job to end, so the discovery pass can meet a write that is
    // still failing.
    discovery.FindDevice();
    while (!terminated) std::this_thread::yield();
    // result and terminated are declared after write and so are destroyed before it. Waiting here
    // makes sure the thread is done with them.
    write.Wait();

    EXPECT_EQ(reports.log, (std::vector<std::string>{"Устройство отключено"}));
    EXPECT_FALSE(result.succeeded);
    // The test never closes the link itself, so it must have been closed in the handling of the
    // unplug.
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(view.write_enabled);
}

}  // namespace
}  // namespace ff
