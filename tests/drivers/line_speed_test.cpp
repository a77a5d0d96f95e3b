// Replies that the bridge cuts into pieces: flashfeeder-cli --driver=ftdi, through the real
// backend and libftdi1, writes the built-in image over emulated bridges whose serial line runs at
// the speed the backend sets, with the latency timer at 1 ms and at the chip's 16 ms. At 115200
// baud a 14-byte answer takes 1.2 ms on the wire, so with a 1 ms latency timer it reaches the host
// in two USB packets. At 2400 baud the firmware version answer is still on the wire when its
// 100 ms wait ends: too short an answer, so the loader start text follows.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing_support::ProgramRun;
using testing_support::ReadAll;
using testing_support::RunProgram;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kPayloadStart = 0x4000;  // the 28-sector map's first writable sector

struct Case {
    long line_baud;
    int latency_ms;
};

struct Outcome {
    ProgramRun run;
    nlohmann::json bridge;  // the emulation's report of the one bridge
    long first_wrong_block = 0;
};

// Block by block: the built-in image's payload where the 28-sector map puts it, erased flash
// elsewhere. Answers the first block that differs, or -1.
long FirstWrongBlock(const std::string& flash) {
    const ImageVerdict image = ValidateImage(BuiltinImage());
    if (!image.accepted()) return 0;
    const auto& payload = image.payload;
    if (flash.size() < kPayloadStart + payload.size()) return 0;
    for (std::size_t at = 0; at < flash.size(); at += kBlock) {
        for (std::size_t i = at; i < std::min(at + kBlock, flash.size()); ++i) {
            const bool in_payload = i >= kPayloadStart && i - kPayloadStart < payload.size();
            const auto expected = in_payload ? payload[i - kPayloadStart] : std::uint8_t{0xFF};
            if (static_cast<std::uint8_t>(flash[i]) != expected) return static_cast<long>(at / kBlock);
        }
    }
    return -1;
}

class LineSpeed : public testing_support::TempDirTest {
protected:
    // One program run, writing one FT232R whose line runs at the case's speed; the backend sets
    // that speed and the case's latency timer.
    Outcome Write(const Case& c) {
        const auto dir = dir_ / (std::to_string(c.line_baud) + "-" + std::to_string(c.latency_ms));
        std::filesystem::create_directories(dir);
        const nlohmann::json setup = {
            {"scenario", {{"devices", {{{"serial", "3000001"}}}}}},
            {"bridges", {{{"chip", "FT232R"}}}},
            {"report", (dir / "usb-report.json").string()},
            {"flash_dir", dir.string()}};
        std::ofstream(dir / "usb-emulation.json") << setup.dump(2);
        Outcome outcome;
        outcome.run = RunProgram(CLI_PROGRAM, {"--driver=ftdi", "flash"}, dir, std::chrono::milliseconds(0),
                                 {"LD_LIBRARY_PATH=" USB_EMULATION_DIR,
                                  "FLASHFEEDER_USB_EMULATION=" + (dir / "usb-emulation.json").string(),
                                  "FLASHFEEDER_FTDI_BAUD=" + std::to_string(c.line_baud),
                                  "FLASHFEEDER_FTDI_LATENCY_MS=" + std::to_string(c.latency_ms)});
        outcome.bridge = nlohmann::json::parse(ReadAll(dir / "usb-report.json"))["bridges"][0];
        outcome.first_wrong_block = FirstWrongBlock(ReadAll(dir / "bridge-0.flash"));
        return outcome;
    }
};

TEST_F(LineSpeed, EveryLineSpeedAndLatencyIdentifiesAndWritesTheBuiltinImage) {
    ASSERT_TRUE(ValidateImage(BuiltinImage()).accepted());
    std::vector<Case> cases;
    for (const long baud : {115200L, 460800L, 921600L, 3000000L}) {
        for (const int latency : {1, 16}) cases.push_back({baud, latency});
    }
    cases.push_back({2400, 1});
    // The runs are independent programs; side by side they take as long as the slowest.
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [this, c] { return Write(c); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome o = runs[i].get();
        SCOPED_TRACE(testing::Message() << c.line_baud << " baud, latency " << c.latency_ms << " ms");
        EXPECT_NEAR(o.bridge["baud_rate"].get<double>(), static_cast<double>(c.line_baud), c.line_baud * 0.04);
        EXPECT_TRUE(o.bridge["kernel_driver_bound"].get<bool>());
        if (c.line_baud == 2400) {
            // 14 bytes each way take 58 ms: part of the answer is in when the wait ends.
            EXPECT_NE(o.run.exit_code, 0) << o.run.out << o.run.err;
            EXPECT_GE(o.bridge["loader_start_texts"].get<int>(), 1) << "a short answer gets the loader start";
            continue;
        }
        EXPECT_EQ(o.run.exit_code, 0) << o.run.out << o.run.err;
        // Identified: the versions the device's firmware and loader answered.
        EXPECT_NE(o.run.out.find("PRMA-10.65"), std::string::npos) << o.run.out;
        EXPECT_NE(o.run.out.find("BOOT-1.4"), std::string::npos) << o.run.out;
        EXPECT_NE(o.run.out.find("Прошивка завершена успешно"), std::string::npos) << o.run.out;
        EXPECT_EQ(o.first_wrong_block, -1);
        EXPECT_EQ(o.bridge["loader_start_texts"].get<int>(), 0) << "the firmware runs: no loader start";
        if (c.line_baud >= 460800) {
            EXPECT_EQ(o.bridge["repeated_frames"].get<int>(), 0);
        }
    }
}

}  // namespace
}  // namespace ff
