// Runs flashfeeder-cli against simulated devices, as a script on a production line would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "image/demo_image.h"
#include "image/firmware_image.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ProgramRun;
using testing_support::RunProgram;

class Cli : public testing_support::TempDirTest {
protected:
    std::string Scenario(const std::string& json) {
        const auto path = dir_ / "scenario.json";
        std::ofstream(path) << json;
        return "--driver=sim:" + path.string();
    }
    ProgramRun Cli_(std::vector<std::string> args,
                    std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0)) {
        return RunProgram(CLI_PROGRAM, args, dir_, interrupt_after);
    }
    // A one-sector image, so a write takes a few tens of milliseconds.
    std::string SmallImage() {
        return Write("small.eraw", BuildImage("PRMA-10.65;", std::nullopt,
                                             std::vector<std::uint8_t>(4096, 0x5A)).bytes);
    }
    static std::size_t Occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    static std::vector<nlohmann::json> JsonLines(const std::string& out) {
        std::vector<nlohmann::json> events;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }
};

TEST_F(Cli, FlashesTheBuiltinImage) {
    const ProgramRun run = Cli_({"--driver=sim", "flash"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Подключено новое устройство"));
    EXPECT_THAT(run.out, HasSubstr(") Cектор 0 только для чтения. Пропускаем."));
    EXPECT_THAT(run.out, HasSubstr(") Сектор 16 записан"));
    EXPECT_THAT(run.out, HasSubstr("[1000001] Прошивка завершена успешно"));
    EXPECT_THAT(run.out, HasSubstr("summary: serial 1000001, firmware before PRMA-10.65;, image PRMA-10.65;"));
}

TEST_F(Cli, FailuresGiveTheirExitCodes) {
    struct Case {
        std::string scenario;
        std::vector<std::string> extra;
        int exit_code;
        std::string text;
    };
    const std::string bad_image = Write("bad.eraw", std::vector<std::uint8_t>{1, 2, 3});
    for (const Case& c : std::vector<Case>{
             {R"({"devices": []})", {}, 3, "Устройство не найдено"},
             {R"({"devices": [{"description": "Other"}]})", {}, 3, "Устройство не найдено"},
             {R"({})", {bad_image}, 4, "Не корректный файл прошивки"},
             {R"({"devices": [{"firmware_version": "AIRC-1.0"}]})", {}, 5, "Прошивка и прибор не совместимы"},
             {R"({"devices": [{"loader_version": "BOOT-1.3"}]})", {}, 5,
              "Прибор не совместим с данной версией прошивки"},
             {R"({"devices": [{"faults": [{"command": 7, "sector": 6, "action": "status", "status": 140}]}]})",
              {}, 1, "Ошибка 140 при прошивке"},
             {R"({"devices": [{"blocked": true}]})", {}, 1, "Прибор заблокирован"},
             {R"({"devices": [{"faults": [{"command": 7, "nth": 30, "action": "unplug"}]}]})", {}, 1,
              "Ошибка при прошивке"},
         }) {
        std::vector<std::string> args{Scenario(c.scenario), "flash"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = Cli_(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.scenario << "\n" << run.out << run.err;
        EXPECT_THAT(run.out + run.err, HasSubstr(c.text)) << c.scenario;
    }
}

TEST_F(Cli, GenerationRuleCanBeSkipped) {
    const ProgramRun run = Cli_({Scenario(R"({"devices": [{"loader_version": "BOOT-1.3"}]})"), "flash",
                                 SmallImage(), "--dont-check-version"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST_F(Cli, PermissionDeniedGivesAHint) {
    const std::string scenario = Scenario(R"({"devices": [{"open_error": "permission"}]})");
    const ProgramRun flash = Cli_({scenario, "flash"});
    EXPECT_EQ(flash.exit_code, 6);
    EXPECT_THAT(flash.err, HasSubstr("udev rule"));
    const ProgramRun list = Cli_({scenario, "list"});
    EXPECT_THAT(list.out, HasSubstr("cannot be opened: permission denied"));
    EXPECT_THAT(list.out, HasSubstr("hint:"));
}

TEST_F(Cli, ListInfoAndSelfTest) {
    const std::string scenario = Scenario(
        R"({"devices": [{"description": "FT232R USB UART", "serial": "A12"},
                        {"serial": "042", "part_id": "0x26013F37", "loader_version": "BOOT-2.1XB"}]})");
    const ProgramRun list = Cli_({scenario, "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_THAT(list.out, HasSubstr("0  FT232R USB UART  serial A12  not supported  can be opened"));
    EXPECT_THAT(list.out, HasSubstr("1  Mileframe  serial 042  supported  can be opened"));

    const ProgramRun info = Cli_({scenario, "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("firmware:        PRMA-10.65;"));
    EXPECT_THAT(info.out, HasSubstr("loader:          BOOT-2.1XB"));
    EXPECT_THAT(info.out, HasSubstr("part id:         0x26013F37"));
    EXPECT_THAT(info.out, HasSubstr("sector map:      30-sector, writable sectors 10 to 29"));
    EXPECT_THAT(info.out, HasSubstr("command set:     B"));
    EXPECT_THAT(info.out, HasSubstr("compatible:      yes"));

    const ProgramRun selftest = Cli_({scenario, "selftest", "--serial", "042"});
    EXPECT_EQ(selftest.exit_code, 0);
    EXPECT_THAT(selftest.out, HasSubstr("042: OK"));
    EXPECT_EQ(Cli_({scenario, "selftest", "--serial", "999"}).exit_code, 3);
    EXPECT_EQ(Cli_({Scenario(R"({"devices": []})"), "list"}).exit_code, 3);
}

TEST_F(Cli, AllWritesEveryDeviceAndOneFailureDoesNotStopTheOthers) {
    const std::string transcript = (dir_ / "transcript.txt").string();
    const ProgramRun run = Cli_({Scenario(R"({"devices": [
            {"serial": "1"}, {"serial": "2"},
            {"serial": "3", "faults": [{"command": 7, "sector": 9, "action": "status", "status": 140}]},
            {"serial": "4"}], "transcript": ")" + transcript + R"("})"),
                                 "--json", "flash", "--all"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    std::map<std::string, std::string> outcomes;
    std::map<std::string, int> last_progress;
    for (const auto& e : JsonLines(run.out)) {
        ASSERT_TRUE(e.contains("serial"));
        ASSERT_TRUE(e.contains("time"));
        const std::string serial = e["serial"];
        if (e["event"] == "progress") {
            if (last_progress.contains(serial)) {
                EXPECT_GT(e["percent"].get<int>(), last_progress[serial]);  // only rises
            }
            last_progress[serial] = e["percent"];
        }
        if (e["event"] == "result") outcomes[serial] = e["outcome"];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"1", "Прошивка завершена успешно"},
                                                            {"2", "Прошивка завершена успешно"},
                                                            {"3", "Ошибка 140 при прошивке"},
                                                            {"4", "Прошивка завершена успешно"}}));
    EXPECT_EQ(last_progress["1"], 100);
    // Each of the healthy devices received all 608 blocks.
    const std::string text = testing_support::ReadAll(transcript);
    for (const char* serial : {" 1 > 0E 02", " 2 > 0E 02", " 4 > 0E 02"}) {
        std::size_t count = 0;
        for (auto at = text.find(serial); at != std::string::npos; at = text.find(serial, at + 1)) ++count;
        EXPECT_EQ(count, 608u) << serial;
    }
}

TEST_F(Cli, WaitLoopWritesEachPluggedDeviceOnce) {
    const std::string log = (dir_ / "lines.log").string();
    const std::string image = SmallImage();
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "7", "plugged": false}],
            "plug_events": [{"after_ms": 200, "device": 0, "action": "plug"},
                            {"after_ms": 1200, "device": 0, "action": "unplug"},
                            {"after_ms": 1800, "device": 0, "action": "plug"},
                            {"after_ms": 2800, "device": 0, "action": "unplug"},
                            {"after_ms": 3400, "device": 0, "action": "plug"}]})"),
         "--log", log, "flash", image, "--wait", "--loop", "--replug-grace", "100"},
        std::chrono::milliseconds(4500));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Occurrences(run.out, "summary: serial 7"), 3u) << run.out;
    EXPECT_THAT(run.out, HasSubstr("waiting for the next device"));
    EXPECT_THAT(testing_support::ReadAll(log), HasSubstr(" 7 (0"));  // stamped worker lines
}

TEST_F(Cli, ADeviceRestartingAfterItsWriteIsNotWrittenAgain) {
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "7"}],
            "plug_events": [{"after_ms": 600, "device": 0, "action": "unplug"},
                            {"after_ms": 1300, "device": 0, "action": "plug"}]})"),
         "flash", SmallImage(), "--wait", "--loop", "--replug-grace", "2000"},
        std::chrono::milliseconds(2500));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Occurrences(run.out, "summary: serial 7"), 1u) << run.out;
}

TEST_F(Cli, InterruptLetsARunningWriteFinish) {
    const ProgramRun run = Cli_({"--driver=sim", "flash"}, std::chrono::milliseconds(1000));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("a running write is finished first"));
    EXPECT_THAT(run.out, HasSubstr("Прошивка завершена успешно"));
}

TEST_F(Cli, UsageErrorsExitTwo) {
    EXPECT_EQ(Cli_({"frobnicate"}).exit_code, 2);
    EXPECT_EQ(Cli_({"--driver=usb", "list"}).exit_code, 2);
    EXPECT_EQ(Cli_({"--driver=sim", "flash", "--all", "--serial", "1"}).exit_code, 2);
    const ProgramRun help = Cli_({"flash", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("6 permission denied"));
}

}  // namespace
}  // namespace ff
