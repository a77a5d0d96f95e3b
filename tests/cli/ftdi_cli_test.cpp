// flashfeeder-cli with --driver=ftdi, through the real backend and libftdi1, over FTDI bridges
// emulated at the libusb boundary: the program is started with the emulated libusb-1.0.so.0
// first on its library path and its set-up in $FLASHFEEDER_USB_EMULATION (docs/hardware.md).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing::HasSubstr;
using testing_support::ProgramRun;
using testing_support::ReadAll;
using testing_support::RunProgram;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kPayloadStart = 0x4000;  // the 28-sector map's first writable sector

class FtdiCli : public testing_support::TempDirTest {
protected:
    // Runs the program over bridges set up by `setup` (the emulation's JSON object; the report
    // and the flash files are added here).
    ProgramRun Run(nlohmann::json setup, std::vector<std::string> args,
                   std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0)) {
        setup["report"] = (dir_ / "usb-report.json").string();
        setup["flash_dir"] = dir_.string();
        const auto path = dir_ / "usb-emulation.json";
        std::ofstream(path) << setup.dump(2);
        args.insert(args.begin(), "--driver=ftdi");
        // The emulated line runs at the speed the program sets, as a station's does: 3 Mbaud.
        return RunProgram(CLI_PROGRAM, args, dir_, interrupt_after,
                          {"LD_LIBRARY_PATH=" USB_EMULATION_DIR, "FLASHFEEDER_USB_EMULATION=" + path.string(),
                           "FLASHFEEDER_FTDI_BAUD=3000000"});
    }
    // A one-sector image, so a write takes a fraction of a second.
    std::string SmallImage() {
        return Write("small.eraw", BuildImage("PRMA-10.65;", std::nullopt,
                                             std::vector<std::uint8_t>(4096, 0x5A)).bytes);
    }
    nlohmann::json Report() { return nlohmann::json::parse(ReadAll(dir_ / "usb-report.json")); }
    std::vector<std::uint8_t> Flash(int bridge) {
        const std::string bytes = ReadAll(dir_ / ("bridge-" + std::to_string(bridge) + ".flash"));
        return {bytes.begin(), bytes.end()};
    }
    // Block by block: the payload of the built-in image where the 28-sector map puts it, erased
    // flash elsewhere. Answers the first block that differs, or -1.
    static long FirstWrongBlock(const std::vector<std::uint8_t>& flash) {
        const ImageVerdict image = ValidateImage(BuiltinImage());
        EXPECT_TRUE(image.accepted());
        const auto& payload = image.payload;
        if (flash.size() < kPayloadStart + payload.size()) return 0;
        for (std::size_t at = 0; at < flash.size(); at += kBlock) {
            for (std::size_t i = at; i < std::min(at + kBlock, flash.size()); ++i) {
                const bool in_payload = i >= kPayloadStart && i - kPayloadStart < payload.size();
                const std::uint8_t expected = in_payload ? payload[i - kPayloadStart] : 0xFF;
                if (flash[i] != expected) return static_cast<long>(at / kBlock);
            }
        }
        return -1;
    }
};

TEST_F(FtdiCli, WritesTheBuiltinImageIntoAnFt232rAndAnFt232h) {
    const ProgramRun run = Run({{"scenario", {{"devices", {{{"serial", "2000001"}}, {{"serial", "2000002"}}}}}},
                                {"bridges", {{{"chip", "FT232R"}}, {{"chip", "FT232H"}}}}},
                               {"flash", "--all"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[2000001@1-1] Прошивка завершена успешно"));
    EXPECT_THAT(run.out, HasSubstr("[2000002@1-2] Прошивка завершена успешно"));
    EXPECT_EQ(FirstWrongBlock(Flash(0)), -1);
    EXPECT_EQ(FirstWrongBlock(Flash(1)), -1);
    const nlohmann::json report = Report();
    for (const auto& bridge : report["bridges"]) {
        EXPECT_TRUE(bridge["kernel_driver_bound"].get<bool>()) << bridge.dump();
        EXPECT_FALSE(bridge["claimed"].get<bool>()) << bridge.dump();
        EXPECT_EQ(bridge["latency_ms"], 1) << bridge.dump();
    }
}

TEST_F(FtdiCli, ListAndWriteLeaveABridgeThatIsNotOursWithItsKernelDriver) {
    const nlohmann::json setup = {
        {"scenario",
         {{"devices", {{{"description", "FT232R USB UART"}, {"serial", "A12"}}, {{"serial", "1000001"}}}}}}};
    const ProgramRun list = Run(setup, {"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("1000001"));
    const nlohmann::json after_list = Report();
    // `list` opens only our own bridge to say whether it can be, and binds it again at once;
    // the other one is never claimed.
    for (const auto& bridge : after_list["bridges"]) {
        EXPECT_TRUE(bridge["kernel_driver_bound"].get<bool>()) << bridge.dump();
        EXPECT_FALSE(bridge["claimed"].get<bool>()) << bridge.dump();
    }
    EXPECT_EQ(after_list["bridges"][0]["claims"], 0);
    const ProgramRun flash = Run(setup, {"flash", SmallImage()});
    EXPECT_EQ(flash.exit_code, 0) << flash.out << flash.err;
    const nlohmann::json report = Report();
    EXPECT_TRUE(report["bridges"][0]["kernel_driver_bound"].get<bool>());
    EXPECT_EQ(report["bridges"][0]["claims"], 0);  // not ours: never claimed
    EXPECT_TRUE(report["bridges"][1]["kernel_driver_bound"].get<bool>());  // bound again
    EXPECT_GE(report["bridges"][1]["claims"].get<int>(), 1);
}

TEST_F(FtdiCli, AnUnplugAtABlockFailsTheWrite) {
    const ProgramRun run = Run(
        {{"scenario", {{"devices", {{{"faults", {{{"command", 7}, {"nth", 30}, {"action", "unplug"}}}}}}}}}},
        {"flash"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Ошибка при прошивке"));
    EXPECT_FALSE(Report()["bridges"][0]["plugged"].get<bool>());
}

TEST_F(FtdiCli, ABlockThatIsNeverAnsweredFailsTheWrite) {
    const ProgramRun run = Run(
        {{"scenario",
          {{"devices", {{{"faults", {{{"command", 7}, {"sector", 6}, {"times", 100}, {"action", "no_answer"}}}}}}}}}},
        {"flash"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(Report()["bridges"][0]["kernel_driver_bound"].get<bool>());
}

TEST_F(FtdiCli, PermissionDeniedGivesItsExitCodeAndHint) {
    const nlohmann::json setup = {{"scenario", {{"devices", {{{"open_error", "permission"}}}}}}};
    const ProgramRun flash = Run(setup, {"flash"});
    EXPECT_EQ(flash.exit_code, 6) << flash.out << flash.err;
    EXPECT_THAT(flash.err, HasSubstr("udev rule"));
    const ProgramRun list = Run(setup, {"list"});
    EXPECT_THAT(list.out, HasSubstr("permission denied"));
}

TEST_F(FtdiCli, ABridgeClaimedByAnotherProgramIsNotWritten) {
    const ProgramRun run =
        Run({{"scenario", {{"devices", {nlohmann::json::object()}}}}, {"bridges", {{{"busy", true}}}}}, {"flash"});
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    const nlohmann::json report = Report();
    EXPECT_TRUE(report["bridges"][0]["kernel_driver_bound"].get<bool>());
    EXPECT_EQ(report["bridges"][0]["claims"], 0);
}

}  // namespace
}  // namespace ff
