#include "device/identification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/frames.h"
#include "link/scripted_driver.h"
#include "sim/sim_bus.h"
#include "support/fake_clock.h"
#include "support/sim_faults.h"
#include "support/recorders.h"

namespace ff {
namespace {

using sim::DeviceConfig;
using sim::Fault;
using testing_support::FakeClock;
using testing_support::FaultOn;
using testing_support::RecordingReports;
using Lines = std::vector<std::string>;

// These two lines are logged before every loader start attempt, so expected logs are built by
// repeating them.
const Lines kLoaderStartLines = {"Прибор не ответил на запрос версии прошивки.",
                                 "Отправляем команду запуска загрузчика."};

class IdentificationTest : public testing::Test {
protected:
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    UsbLink link{bus, clock};
    RecordingReports reports;
    // Both records start with leftover values, so a test that expects an empty record proves that
    // identification cleared it, even when it ended early.
    TFirmwareVersion device{"old", "x", 5, 7};
    TFirmwareVersion loader{"old", "x", 5, 7};

    sim::Device& Add(DeviceConfig config) { return bus.AddDevice(std::move(config)); }
    void Identify() { QueryDeviceInfo(link, clock, reports, device, loader); }
    // Lists the request codes in order, with -1 for the loader start text. That text has no frame
    // header to read, so it is recognised by its length before ReadHeader is called.
    static std::vector<int> Codes(const sim::Device& d) {
        std::vector<int> codes;
        for (const auto& r : d.Requests()) {
            codes.push_back(r.size() == kLoaderStartText.size() ? -1 : ReadHeader(r.data()).Code);
        }
        return codes;
    }
};

TEST_F(IdentificationTest, AllThreeAnswers) {
    DeviceConfig c;
    c.loader_version = "BOOT-1.4XA";
    c.part_id = 0x26013F37;
    sim::Device& d = Add(c);
    Identify();
    // The version number is major times 100 plus minor: 10.65 gives 1065, and 1.4 gives 104, not
    // 140. Whatever follows the digits is kept as the suffix, here ";" and "XA".
    EXPECT_EQ(device, (TFirmwareVersion{"PRMA", ";", 1065, 0}));
    EXPECT_EQ(loader, (TFirmwareVersion{"BOOT", "XA", 104, 0x26013F37}));
    EXPECT_TRUE(reports.log.empty());
    EXPECT_TRUE(reports.messages.empty());
    EXPECT_EQ(Codes(d), (std::vector<int>{4, 5, 10}));
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(IdentificationTest, FirmwareAnswerWithAnotherStatusEndsSilently) {
    DeviceConfig c;
    Fault f = FaultOn(cmdFirmwareVersion, Fault::Action::Status);
    // The device does answer, only with a status that is not accepted, so this must not be treated
    // as silence.
    f.status = 129;
    c.faults = {f};
    sim::Device& d = Add(c);
    Identify();
    EXPECT_EQ(device, TFirmwareVersion{});
    EXPECT_EQ(loader, TFirmwareVersion{});
    EXPECT_TRUE(reports.log.empty());
    // A single code means that neither the loader version was asked for nor the start text sent,
    // which would show as -1.
    EXPECT_EQ(Codes(d), (std::vector<int>{4}));
}

TEST_F(IdentificationTest, ShortFirmwareAnswerGetsTheLoaderStart) {
    // Fewer than 14 bytes when the wait ends is no firmware answer: the loader is asked to start,
    // so a device whose firmware answers garbage can still be written through its loader.
    DeviceConfig c;
    c.faults = {FaultOn(cmdFirmwareVersion, Fault::Action::ShortReply)};  // 10 bytes
    sim::Device& d = Add(c);
    Identify();
    Lines expected = kLoaderStartLines;
    expected.push_back("Загрузчик запущен. Перегрузите прибор.");
    EXPECT_EQ(reports.log, expected);
    EXPECT_EQ(reports.messages, Lines{"Отключите прибор и подключите заново."});
    EXPECT_EQ(device, TFirmwareVersion{});
    EXPECT_EQ(loader, TFirmwareVersion{});
    EXPECT_EQ(Codes(d), (std::vector<int>{4, -1}));
    EXPECT_FALSE(link.IsOpen());
}

// The bridge may hand an answer over in pieces: one whose pieces are all in before the wait ends
// is the firmware's answer, one still short when it ends is not.
TEST(IdentificationPieces, AnAnswerSplitByTheBridgeIsTheFirmwaresAndOneCutShortIsNot) {
    const std::string text = "PRMA-10.65;";
    std::vector<std::uint8_t> answer(kHeaderSize + text.size() + 1);
    WriteHeader(answer.data(), {static_cast<std::uint16_t>(answer.size()), 14, stOk, cmdFirmwareVersion, 0, 0});
    std::copy(text.begin(), text.end(), answer.begin() + kHeaderSize);
    const auto piece = [&answer](std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(from),
                                         answer.begin() + static_cast<std::ptrdiff_t>(to));
    };
    struct Case {
        const char* what;
        std::vector<testing_support::ScriptedDriver::Arriving> pieces;
        bool loader_start;
    };
    const Case cases[] = {
        {"header cut in two, the payload after it", {{1, piece(0, 6)}, {3, piece(6, 14)}, {3, piece(14, answer.size())}},
         false},
        {"one byte, then the rest", {{1, piece(0, 1)}, {5, piece(1, answer.size())}}, false},
        {"six bytes and no more", {{1, piece(0, 6)}}, true},
        {"thirteen bytes and no more", {{1, piece(0, 13)}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock{1000, 1};
        testing_support::ScriptedDriver driver;
        UsbLink link{driver, clock};
        RecordingReports reports;
        TFirmwareVersion device, loader;
        driver.arriving.assign(c.pieces.begin(), c.pieces.end());
        QueryDeviceInfo(link, clock, reports, device, loader);
        const std::string sent(driver.sent.begin(), driver.sent.end());
        EXPECT_EQ(sent.find(kLoaderStartText) != std::string::npos, c.loader_start);
        if (c.loader_start) {
            EXPECT_EQ(device, TFirmwareVersion{});
            ASSERT_GE(reports.log.size(), 2u);
            EXPECT_EQ(Lines(reports.log.begin(), reports.log.begin() + 2), kLoaderStartLines);
        } else {
            EXPECT_EQ(device.Format(), "PRMA-10.65;");
            EXPECT_TRUE(reports.log.empty());
        }
    }
}

TEST_F(IdentificationTest, StartErrorAndOtherAnswers) {
    struct Case {
        const char* answer;
        Lines errors;
    };
    // An error answer is logged and also raised as an error; an unknown text is only logged.
    for (const Case& c : {Case{"START ERROR 5", {"Ошибка запуска загрузчика"}},
                          Case{"HELLO", {}}}) {
        sim::SimBus local{clock};
        UsbLink local_link{local, clock};
        RecordingReports local_reports;
        DeviceConfig config;
        config.firmware_version.reset();
        config.loader_start_reply = c.answer;
        local.AddDevice(config);
        QueryDeviceInfo(local_link, clock, local_reports, device, loader);
        // The opening lines are expected once: any answer, even an unknown one, ends the retries.
        Lines expected = kLoaderStartLines;
        expected.push_back(std::string("Неизвестный ответ прибора: ") + c.answer);
        EXPECT_EQ(local_reports.log, expected);
        EXPECT_EQ(local_reports.errors, c.errors);
        EXPECT_TRUE(local_reports.messages.empty());
    }
}

TEST_F(IdentificationTest, UnansweredLoaderStartsAreRetried) {
    DeviceConfig c;
    c.firmware_version.reset();
    Fault f = FaultOn(sim::kLoaderStartCommand, Fault::Action::NoAnswer);
    // The first three starts go unanswered and the fourth gets the default reply, so the log has
    // three groups of three lines and a last group ending with the loader started.
    f.times = 3;
    c.faults = {f};
    Add(c);
    clock.sleeps.clear();
    Identify();
    Lines expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), kLoaderStartLines.begin(), kLoaderStartLines.end());
        expected.push_back("Прибор не отвечает.");
    }
    expected.insert(expected.end(), kLoaderStartLines.begin(), kLoaderStartLines.end());
    expected.push_back("Загрузчик запущен. Перегрузите прибор.");
    EXPECT_EQ(reports.log, expected);
    // Only the 500 ms pauses are counted, one after each unanswered start; other pauses may be in
    // the list too.
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 500u), 3);
}

TEST_F(IdentificationTest, ADeviceThatNeverAnswersGetsTwentyAttempts) {
    DeviceConfig c;
    c.firmware_version.reset();
    c.loader_start_reply.reset();
    Add(c);
    Identify();
    EXPECT_EQ(std::count(reports.log.begin(), reports.log.end(), "Прибор не отвечает."), 20);
    // Twenty attempts of three lines each, with no closing line after the last.
    EXPECT_EQ(reports.log.size(), 60u);
    EXPECT_EQ(device, TFirmwareVersion{});
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(IdentificationTest, PartIdentificationAnswers) {
    DeviceConfig two_bytes;
    two_bytes.part_id = 0x26013F37;
    Fault f = FaultOn(cmdPartId, Fault::Action::ShortReply);
    // Cutting the reply to 16 bytes leaves two bytes of the part number. It is sent low byte
    // first, so 0x26013F37 is read as 0x3F37 and the missing upper half counts as zero.
    f.length = 16;
    two_bytes.faults = {f};
    Add(two_bytes);
    Identify();
    EXPECT_EQ(loader.PartId, 0x3F37u);
    EXPECT_EQ(loader.Number, 104);

    DeviceConfig refused;
    refused.serial = "2";
    Fault s = FaultOn(cmdPartId, Fault::Action::Status);
    s.status = 129;
    refused.faults = {s};
    // The first device has to go, or identification could open it again instead of the one added
    // next.
    bus.Unplug(0);
    bus.AddDevice(refused);
    Identify();
    EXPECT_EQ(device.Format(), "PRMA-10.65;");
    EXPECT_EQ(loader.Format(), "BOOT-1.4");
    // The loader record held 0x3F37 from the first device, so zero shows that nothing is carried
    // over; a refused part number costs neither version.
    EXPECT_EQ(loader.PartId, 0u);
}

TEST_F(IdentificationTest, FailedLoaderVersionKeepsTheFirmwareVersion) {
    DeviceConfig c;
    c.faults = {FaultOn(cmdLoaderVersion, Fault::Action::NoPayload)};
    sim::Device& d = Add(c);
    Identify();
    EXPECT_EQ(device.Format(), "PRMA-10.65;");
    EXPECT_EQ(loader, TFirmwareVersion{});
    // The part number is not asked for once the loader version has failed.
    EXPECT_EQ(Codes(d), (std::vector<int>{4, 5}));
}

TEST_F(IdentificationTest, UnopenableDeviceIsSilent) {
    DeviceConfig c;
    c.open_error = DriverStatus::PermissionDenied;
    sim::Device& d = Add(c);
    Identify();
    // The record is cleared even though the device could not be opened and nothing was asked.
    EXPECT_EQ(device, TFirmwareVersion{});
    EXPECT_TRUE(reports.log.empty());
    EXPECT_TRUE(d.Requests().empty());
}

}  // namespace
}  // namespace ff
