// Runs flashfeeder-cli against simulated devices, as a script on a production line would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>

#include <future>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "cli/journal.h"
#include "device/discovery.h"
#include "link/frames.h"
#include "image/demo_image.h"
#include "image/firmware_image.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"
#include "support/guarded_fifo.h"
#include "support/recorders.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::ProgramRun;
using testing_support::RunOptions;
using testing_support::RunProgram;

// Fixture for these tests. Each one writes its input files into the folder dir_, runs the built
// program as a separate process there, and judges it by what a caller sees: exit code, standard
// output and error, and the transcript a simulated device leaves. Tests share no state beyond the
// helpers, but within one test the scenario and transcript files have fixed names, so the order of
// runs matters.
class Cli : public testing_support::TempDirTest {
protected:
    // Saves the scenario and returns the driver argument that points to it. The file name is
    // fixed, so a second call in the same test replaces the first scenario: an argument returned
    // earlier then leads to the newer content. Finish the runs that need one scenario before
    // writing the next.
    std::string Scenario(const std::string& json) {
        scenario_json_ = json;
        const auto path = dir_ / "scenario.json";
        // The temporary stream is closed at the end of this statement, so the whole scenario is on
        // disk before any program is started with it.
        std::ofstream(path) << json;
        return "--driver=sim:" + path.string();
    }
    // For runs that end by themselves, and for those that need a single interrupt after a fixed
    // time. The default of 0 ms is what the runs without an interrupt pass.
    ProgramRun Cli_(std::vector<std::string> args, std::chrono::milliseconds interrupt_after = 0ms) {
        return RunProgram(CLI_PROGRAM, args, dir_, interrupt_after);
    }
    // For runs that need more than one interrupt: a timed list of signals, extra environment
    // variables, or a standard output that fails or loses its reader.
    ProgramRun Cli_(std::vector<std::string> args, const RunOptions& options) {
        return RunProgram(CLI_PROGRAM, args, dir_, options);
    }
    // A one-sector image, so a write takes a few tens of milliseconds. Its payload starts with
    // its version text, which a simulated device reports once it runs it.
    std::string SmallImage(const std::string& version = "PRMA-10.65;") {
        // 4096 bytes make 8 blocks, the number the transcript and "Часть" counts below rely on.
        // Changing the size changes those expected counts, and a second sector would also break
        // tests whose faults name sector 4.
        std::vector<std::uint8_t> payload(4096, 0x5A);
        std::copy(version.begin(), version.end(), payload.begin());
        // Ends the version text inside the payload. "PRMA-10.65;" has 11 characters, so the zero
        // goes to index 11; without it the filler bytes would run on from the text. The version
        // must be shorter than the payload.
        payload[version.size()] = 0;
        // The version is part of the file name, so images of different versions can lie side by
        // side in one test's folder.
        return Write("small-" + version + ".eraw", BuildImage(version, std::nullopt, payload).bytes);
    }
    // Writes the text byte for byte and returns the full path, ready to be used as an argument. An
    // existing file of that name is replaced.
    std::string WriteText(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    // Gives only the path. The file comes into being when a scenario names it under "transcript"
    // and the program runs with that scenario.
    std::string Transcript() { return (dir_ / "transcript.txt").string(); }
    // Counts matches by resuming the search one character after the last hit, so overlapping
    // matches count too: "aa" is found twice in "aaa". A text without a match gives 0.
    static std::size_t Occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Parses each line by itself. A line that is not JSON, an empty one included, makes parse
    // throw and so fails the test: every use of this helper also checks that standard output under
    // --json holds nothing but events.
    static std::vector<nlohmann::json> JsonLines(const std::string& out) {
        std::vector<nlohmann::json> events;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }
    // Picks the result events in the order they were printed. Tests compare the size of this list
    // before they read its first element, because a run that never got to work on a device has
    // none.
    static std::vector<nlohmann::json> Results(const std::string& out) {
        std::vector<nlohmann::json> results;
        // The elements are not const, so looking up "event" in an object without it yields null
        // rather than being undefined, and such an object is passed over.
        for (auto& e : JsonLines(out)) {
            if (e["event"] == "result") results.push_back(e);
        }
        return results;
    }

    // The text last given to Scenario(), kept so that a test can feed the same devices to the
    // discovery code in its own process.
    std::string scenario_json_;
};

// Neither a scenario nor an image is named, so the run uses the simulator's default device, serial
// 1000001 on port 1-1, and the image built into the program.
TEST_F(Cli, FlashesTheBuiltinImage) {
    const ProgramRun run = Cli_({"--driver=sim", "flash"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("[1000001@1-1] Подключено новое устройство"));
    // These texts are compared byte for byte. A Cyrillic letter retyped as the Latin one that
    // looks the same no longer matches, so copy the wording from the program's output rather than
    // typing it.
    EXPECT_THAT(run.out, HasSubstr(") Cектор 0 только для чтения. Пропускаем."));
    EXPECT_THAT(run.out, HasSubstr(") Сектор 16 записан"));
    EXPECT_THAT(run.out, HasSubstr("[1000001@1-1] Прошивка завершена успешно"));
    EXPECT_THAT(run.out, HasSubstr("summary: serial 1000001, port 1-1, firmware before PRMA-10.65;, "
                                   "image PRMA-10.65;"));
}

// Walks through the ways a run can fail and checks for each the exit code, the wording and, where
// a device was worked on, exactly one result event that repeats the same exit code.
TEST_F(Cli, EveryCauseHasItsExitCodeAndOneResult) {
    struct Case {
        std::string scenario;
        std::vector<std::string> extra;
        int exit_code;
        std::string text;
        std::string stage;  // of the result event; empty: no device was worked on
    };
    // Three bytes are too few to be an image, so reading it fails with exit code 4 before any
    // device matters.
    const std::string bad_image = Write("bad.eraw", std::vector<std::uint8_t>{1, 2, 3});
    for (const Case& c : std::vector<Case>{
             {R"({"devices": []})", {}, 3, "Устройство не найдено", ""},
             {R"({"devices": [{"description": "Other"}]})", {}, 3, "Устройство не найдено", ""},
             {R"({})", {bad_image}, 4, "Не корректный файл прошивки", ""},
             {R"({"devices": [{"open_error": "permission"}]})", {}, 6, "udev rule", ""},
             {R"({"devices": [{"open_error": "busy"}]})", {}, 7, "Прибор занят другой программой", "open"},
             {R"({"devices": [{"firmware_version": null}]})", {}, 8, "Отключите прибор и подключите заново.",
              "identify"},
             {R"({"devices": [{"firmware_version": "AIRC-1.0"}]})", {}, 5, "Прошивка и прибор не совместимы",
              "check"},
             {R"({"devices": [{"loader_version": "BOOT-1.3"}]})", {}, 5,
              "Прибор не совместим с данной версией прошивки", "check"},
             // The 22-sector map holds 221184 payload bytes from its base; the built-in image has more.
             {R"({"devices": [{"part_id": "0x25011723"}]})", {}, 5, "Прошивка не помещается в память прибора",
              "check"},
             {R"({"devices": [{"faults": [{"command": 7, "sector": 6, "action": "status", "status": 140}]}]})",
              {}, 1, "Ошибка 140 при прошивке", "write"},
             {R"({"devices": [{"blocked": true}]})", {}, 1, "Прибор заблокирован", "write"},
         }) {
        std::vector<std::string> args{Scenario(c.scenario), "--json", "flash"};
        // The extra arguments follow "flash", so a lone path among them is taken as the image to
        // write. Rows without one write the built-in image.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = Cli_(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.scenario << "\n" << run.out << run.err;
        // Both streams are searched together, as some causes are told in a device's lines and
        // others as an error of the run.
        EXPECT_THAT(run.out + run.err, HasSubstr(c.text)) << c.scenario;
        const auto results = Results(run.out);
        // Without a stage the run ended before it took up a device, so no result event may appear:
        // a station counting results would otherwise count a device that was not there.
        if (c.stage.empty()) {
            EXPECT_TRUE(results.empty()) << c.scenario;
            continue;
        }
        // An assertion rather than an expectation, since the lines below read the first element.
        // Its failure ends the whole test, and the remaining rows are not run.
        ASSERT_EQ(results.size(), 1u) << c.scenario;
        EXPECT_EQ(results[0]["stage"], c.stage) << c.scenario;
        EXPECT_EQ(results[0]["exit_code"], c.exit_code) << c.scenario;
    }
}

// Each way a device can end, with its cause in the result event, the journal entry made of it
// and the device's record.
TEST_F(Cli, EveryOutcomeCarriesItsCause) {
    // One row per outcome. The causes must differ from row to row: the totals compared after the
    // loop are kept by cause and expect exactly one attempt for each.
    struct Case {
        std::string name;
        std::string device;  // the scenario's device fields
        std::vector<std::string> extra;
        std::string cause;
        int exit_code;
        std::string result;
    };
    // Slow enough that the stop comes during the write, however slowly a loaded machine identifies.
    const std::string slow = R"("timing": {"write_block_ms": 500})";
    // All the cases write their records into this one file, so that "records causes" can count the
    // whole set after the loop.
    const std::string records = (dir_ / "causes.sqlite").string();
    const std::vector<Case> cases = {
        {"unplug mid-write", R"("faults": [{"command": 7, "sector": 4, "action": "unplug"}])", {}, "unplugged", 1,
         "failed"},
        {"refused block", R"("faults": [{"command": 7, "sector": 4, "action": "status", "status": 140}])", {},
         "refused", 1, "failed"},
        {"protected sector", R"("protected_sectors": [4])", {}, "protected", 0, "written"},
        {"silent device", R"("faults": [{"command": 7, "sector": 4, "times": 3, "action": "no_answer"}])", {},
         "no_answer", 1, "failed"},
        {"garbled reply", R"("faults": [{"command": 7, "sector": 4, "action": "wrong_address"}])", {},
         "reply_mismatch", 1, "failed"},
        {"blocked", R"("blocked": true)", {}, "blocked", 1, "failed"},
        {"busy", R"("open_error": "busy")", {}, "busy", 7, "failed"},
        {"other generation", R"("loader_version": "BOOT-1.3")", {}, "image_generation", 5, "refused"},
        {"other type", R"("firmware_version": "AIRC-1.0")", {}, "image_type", 5, "refused"},
        {"too large", R"("part_id": "0x25011723")", {}, "image_too_large", 5, "refused"},
        {"loader started", R"("firmware_version": null)", {}, "loader_started", 8, "failed"},
        {"stopped", slow, {"@stop"}, "stopped", 130, "stopped"},
        {"not confirmed", R"("after_write": {"firmware_version": "image"})", {"--confirm", "--confirm-timeout", "1"},
         "confirm_timeout", 10, "written"},
        {"mismatch", R"("after_write": {"firmware_version": "PRMA-10.60;", "restart_ms": 300})",
         {"--confirm", "--confirm-timeout", "3"}, "version_mismatch", 9, "mismatch"},
        {"confirmed", R"("after_write": {"firmware_version": "image", "restart_ms": 300})",
         {"--confirm", "--confirm-timeout", "3"}, "none", 0, "confirmed"},
    };
    // Its version differs from the PRMA-10.65; a simulated device reports by default, so a
    // confirmation can tell the new firmware from the old. The faults in the table name sector 4
    // because no other sector is written.
    const std::string image = SmallImage("PRMA-10.66;");  // sector 4 alone
    // Taken from the one case that writes the built-in image. As no other record carries this
    // checksum, the --image filter below must return a single row.
    std::string builtin_sha256;
    int serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A serial number each: every device's one attempt is its first pass.
        const std::string device = R"("serial": ")" + std::to_string(++serial) + R"(", )" + c.device;
        // The device fields are spliced into a scenario of one device. The first case, for
        // example, gets {"devices": [{"serial": "101", "faults": [...]}]}.
        std::vector<std::string> args{Scenario(R"({"devices": [{)" + device + "}]}"), "--records", records,
                                      "--json", "flash"};
        // The 22-sector map holds less than the built-in image; the small image fits every map.
        if (c.cause != "image_too_large") args.push_back(image);
        RunOptions options;
        for (const std::string& e : c.extra) {
            // "@stop" is a marker of this table, not an argument of the program. It sends SIGTERM
            // after 1200 ms; with 500 ms for each of the 8 blocks the write takes about 4 s, so
            // the signal falls well inside it.
            if (e == "@stop") {
                options.signals.push_back({1200ms, SIGTERM});
            } else {
                args.push_back(e);
            }
        }
        const ProgramRun run = Cli_(args, options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        const auto results = Results(run.out);
        ASSERT_EQ(results.size(), 1u) << run.out << run.err;
        const nlohmann::json& result = results[0];
        EXPECT_EQ(result["cause"], c.cause) << result.dump();
        EXPECT_EQ(result["result"], c.result) << result.dump();
        // The status number belongs to the result only when the device itself refused a block. In
        // every other case the field has to be absent, not null or zero.
        if (c.cause == "refused") {
            EXPECT_EQ(result["device_status"], 140);
        } else {
            EXPECT_FALSE(result.contains("device_status")) << result.dump();
        }
        // Builds the journal entry in this process from the very event the program printed, so the
        // cause is checked in the journal's form without a journal service running.
        const auto journal = cli::JournalEntry(result, result.dump(), false);
        EXPECT_THAT(journal, testing::Contains("FLASHFEEDER_CAUSE=" + c.cause));
        ASSERT_TRUE(result.contains("record_id")) << result.dump();
        // A second run reads the record back by the id the event gave, which shows that the id
        // leads to this attempt and that the record was on disk when the first run ended.
        const ProgramRun shown =
            Cli_({"--records", records, "records", "show", "--json", result["record_id"].get<std::string>()});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_EQ(nlohmann::json::parse(shown.out)["cause"], c.cause);
        if (c.cause == "image_too_large") builtin_sha256 = result["image_sha256"];
    }
    const ProgramRun causes = Cli_({"--records", records, "records", "causes", "--json"});
    ASSERT_EQ(causes.exit_code, 0) << causes.err;
    // Maps each cause to its number of attempts and, of those, the first passes that failed.
    std::map<std::string, std::pair<int, int>> counted;
    for (const auto& line : JsonLines(causes.out)) counted[line["cause"]] = {line["attempts"], line["first_pass_failures"]};
    std::map<std::string, std::pair<int, int>> expected;
    for (const Case& c : cases) {
        // Whether a first pass was good follows from the result, not the exit code. The "not
        // confirmed" case exits with 10 but its result is "written", so it counts as {1, 0};
        // "unplugged" counts as {1, 1}.
        const bool good = c.result == "written" || c.result == "confirmed";
        expected[c.cause] = {1, good ? 0 : 1};
    }
    EXPECT_EQ(counted, expected);
    // As CSV, and only the records a filter names.
    const ProgramRun csv = Cli_({"--records", records, "records", "causes", "--csv", "--image", builtin_sha256});
    EXPECT_EQ(csv.out, "cause,attempts,first_pass_failures\nimage_too_large,1,1\n");
    // A filter that matches no record still prints the header line, so a script reading the CSV
    // finds its columns even when there is nothing to count.
    const ProgramRun elsewhere = Cli_({"--records", records, "records", "causes", "--csv", "--station", "nowhere"});
    EXPECT_EQ(elsewhere.out, "cause,attempts,first_pass_failures\n");
    const ProgramRun later = Cli_({"--records", records, "records", "causes", "--since", "2099-01-01"});
    EXPECT_EQ(later.exit_code, 0);
    EXPECT_THAT(later.out, Not(HasSubstr("unplugged")));
    const ProgramRun table = Cli_({"--records", records, "records", "causes"});
    // The columns are padded with spaces to a width that depends on the table, hence the pattern
    // with one or more spaces between the numbers.
    EXPECT_THAT(table.out, testing::ContainsRegex("\nunplugged +1 +1\n"));
}

// A device that would not open was never asked its versions: its result has none, and its
// message says the one thing that went wrong.
TEST_F(Cli, ABusyDeviceHasNoVersion) {
    const ProgramRun run = Cli_({Scenario(R"({"devices": [{"open_error": "busy"}]})"), "--json", "flash"});
    EXPECT_EQ(run.exit_code, 7);
    const auto results = Results(run.out);
    ASSERT_EQ(results.size(), 1u) << run.out;
    // The field is present and null. A reader can thus tell "not known" from an old or empty
    // version without testing whether the key exists.
    EXPECT_TRUE(results[0]["firmware_before"].is_null()) << results[0].dump();
    EXPECT_TRUE(results[0]["loader_version"].is_null()) << results[0].dump();
    EXPECT_EQ(results[0]["message"], "Прибор занят другой программой");
    EXPECT_EQ(results[0]["cause"], "busy");
    // "-0.0" is how the log prints a version that was not read. It may stay in the log lines, but
    // must not get into the result as though it were a version.
    EXPECT_THAT(results[0].dump(), Not(HasSubstr("-0.0")));
    // The identification's own log lines keep their wording.
    EXPECT_THAT(run.out, HasSubstr("Версия прошивки -0.0"));
}

// A device this user may not open is passed over by the listing, as no device: the run's error
// report names the cause, and no device's outcome or record follows.
TEST_F(Cli, AnErrorBeforeAnyOutcomeNamesItsCause) {
    // The runs are given a record file although no device is worked on, so they go through the
    // same set-up as a run that does keep records.
    const std::string records = (dir_ / "refused.sqlite").string();
    struct Case {
        std::string scenario;
        std::vector<std::string> extra;
        std::string cause;
        int exit_code;
    };
    const std::string bad_image = Write("bad.eraw", std::vector<std::uint8_t>{1, 2, 3});
    for (const Case& c : std::vector<Case>{{R"({"devices": [{"open_error": "permission"}]})", {}, "permission", 6},
                                           {R"({"devices": []})", {}, "not_found", 3},
                                           {R"({})", {bad_image}, "image_invalid", 4}}) {
        std::vector<std::string> args{Scenario(c.scenario), "--records", records, "--json", "flash"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = Cli_(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.cause << run.out << run.err;
        EXPECT_TRUE(Results(run.out).empty()) << c.cause;
        // Set once any event matches; the run may print other events before or after the report.
        // value() supplies an empty text for events that have no kind or cause, so they simply do
        // not match.
        bool named = false;
        for (const auto& e : JsonLines(run.out)) {
            named |= e["event"] == "report" && e.value("kind", "") == "error" && e.value("cause", "") == c.cause;
        }
        EXPECT_TRUE(named) << c.cause << "\n" << run.out;
    }
}

// With several devices the run ends with the most severe outcome, not the highest number: a
// failed write (1) outranks one written and not seen again (10).
TEST_F(Cli, AFailedWriteOutranksAMissingConfirmation) {
    // The first device has its block refused. The second takes the image but has no restart time,
    // so it does not come back within the 1 s allowed: their own exit codes are 1 and 10, and the
    // run must end with 1.
    const ProgramRun run = Cli_({Scenario(R"({"devices": [
        {"serial": "1", "faults": [{"command": 7, "sector": 4, "action": "status", "status": 140}]},
        {"serial": "2", "after_write": {"firmware_version": "image"}}]})"),
                                 "--json", "flash", "--all", SmallImage("PRMA-10.66;"), "--confirm",
                                 "--confirm-timeout", "1"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    std::map<std::string, int> codes;
    // Collected by serial number, because two devices written at the same time may finish in
    // either order.
    for (const auto& r : Results(run.out)) codes[r["serial"]] = r["exit_code"];
    EXPECT_EQ(codes, (std::map<std::string, int>{{"1", 1}, {"2", 10}}));
}

TEST_F(Cli, TheHelpGivesTheExitCodeTable) {
    const ProgramRun run = Cli_({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    std::string out = run.out;
    // The help text is wrapped, so a phrase may be split by a line break. With every break turned
    // into a space, the phrases below are found wherever the wrapping falls.
    std::replace(out.begin(), out.end(), '\n', ' ');
    EXPECT_THAT(out, HasSubstr("1 a write failed; 2 usage error"));
    EXPECT_THAT(out, HasSubstr("in this order: 1, 9, 130"));
}

TEST_F(Cli, FindsDevicesAsTheWindowDoes) {
    // A description read that fails once: the window's pass tries again after its pause, and so
    // does the command-line program, with the same log lines.
    const std::string scenario =
        Scenario(R"({"devices": [{"serial": "042", "description_failures": 1}]})");
    const ProgramRun run = Cli_({scenario, "--json", "info"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Only the log events have a counterpart among the window's recorded lines; the other kinds of
    // event are left out of the comparison.
    std::vector<std::string> cli_lines;
    for (const auto& e : JsonLines(run.out)) {
        if (e["event"] == "log") cli_lines.push_back(e["text"]);
    }

    // The reference side: the same scenario text is parsed here and handed to the discovery code
    // on a simulated bus of its own. The failure count starts afresh on it, so this pass meets the
    // failing read just as the program did.
    auto parsed = sim::ParseScenario(scenario_json_, "scenario");
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    sim::SimBus bus(SystemClock());
    for (auto& d : parsed.scenario->devices) bus.AddDevice(d);
    UsbLink link(bus, SystemClock());
    testing_support::RecordingReports window_lines;
    testing_support::RecordingView view;
    // A single call covers the failed read, the pause and the second try; the lines it reports are
    // then complete.
    Discovery(link, SystemClock(), window_lines, view).FindDevice();

    // Compares the whole list, so an added, missing or reordered line on either side fails the
    // test.
    EXPECT_EQ(cli_lines, window_lines.log);
    // The first line must be the failed read. This shows that the retry really took place in the
    // sequence just compared, and that the two lists were not equal merely by being empty.
    EXPECT_THAT(window_lines.log.front(), HasSubstr("FT_ListDevices(0) failed with"));
}

// Runs the commands that look at devices against one supported and one foreign device, then checks
// that a refused permission ends each of four commands with the same exit code.
TEST_F(Cli, ListShowsPortsAndPermissionIsSixEverywhere) {
    const std::string scenario = Scenario(
        R"({"devices": [{"serial": "042", "part_id": "0x26013F37", "loader_version": "BOOT-2.1XB"},
                        {"description": "FT232R USB UART", "serial": "A12", "port": "2-1.4"}]})");
    const ProgramRun list = Cli_({scenario, "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_THAT(list.out, HasSubstr("0  Mileframe  serial 042  port 1-1  supported  can be opened"));
    // A device with another description is listed but left closed, which keeps the program from
    // disturbing a serial adapter that some other program may be using.
    EXPECT_THAT(list.out, HasSubstr("1  FT232R USB UART  serial A12  port 2-1.4  not supported  not opened"));

    // No port is given although two devices are on the bus: just one of them is supported, so
    // there is no choice to make.
    const ProgramRun info = Cli_({scenario, "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("firmware:        PRMA-10.65;"));
    EXPECT_THAT(info.out, HasSubstr("loader:          BOOT-2.1XB"));
    EXPECT_THAT(info.out, HasSubstr("part id:         0x26013F37"));
    EXPECT_THAT(info.out, HasSubstr("sector map:      30-sector, writable sectors 10 to 29"));
    EXPECT_THAT(info.out, HasSubstr("command set:     B"));
    EXPECT_THAT(info.out, HasSubstr("compatible:      yes"));

    const ProgramRun selftest = Cli_({scenario, "selftest", "--port", "1-1"});
    EXPECT_EQ(selftest.exit_code, 0) << selftest.err;
    EXPECT_THAT(selftest.out, HasSubstr("042@1-1: OK"));

    // Replaces the scenario file, so the argument kept in "scenario" would from here on show the
    // refused device as well. The runs with two devices have to stand above this line.
    const std::string denied = Scenario(R"({"devices": [{"open_error": "permission"}]})");
    for (const char* command : {"list", "info", "flash", "selftest"}) {
        // Asking again grants no permission: the refusal is answered at once, not after the
        // pauses of a device that might still answer.
        const auto start = std::chrono::steady_clock::now();
        // The clock covers the start of the process too, so the 1500 ms below are an upper limit
        // for the whole run and not for the refusal alone.
        const ProgramRun run = Cli_({denied, command});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << command;
        EXPECT_EQ(run.exit_code, 6) << command;
        EXPECT_THAT(run.out + run.err, HasSubstr("udev rule")) << command;
    }
    EXPECT_EQ(Cli_({Scenario(R"({"devices": []})"), "list"}).exit_code, 3);
}

// "compatible" has three answers. When the versions could not be read the command still prints its
// table, but with "unknown", and the exit code tells why: 7 for a busy device, 8 for one that
// stayed silent.
TEST_F(Cli, InfoNeverCallsAnUnidentifiedDeviceCompatible) {
    struct Case {
        std::string scenario;
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"devices": [{"open_error": "busy"}]})", 7},
             // Silent firmware, and a loader start answer nobody understands.
             {R"({"devices": [{"firmware_version": null, "loader_start_reply": "??"}]})", 8},
         }) {
        const ProgramRun run = Cli_({Scenario(c.scenario), "info"});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.scenario << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("compatible:      unknown")) << c.scenario;
        EXPECT_THAT(run.out, Not(HasSubstr("compatible:      yes"))) << c.scenario;
        // The placeholder of an unread version must not stand in the table, where it would pass
        // for a version number.
        EXPECT_THAT(run.out, Not(HasSubstr("firmware:        -0.0"))) << c.scenario;
    }
}

TEST_F(Cli, AnUnplugDuringAWriteIsNoticedAtTheNextPass) {
    // Block replies take 900 ms: the device goes while the second block waits for its answer,
    // and the pass 500 ms later comes before that wait would end.
    const ProgramRun run = Cli_({Scenario(R"({"devices": [{"timing": {"write_block_ms": 900}}],
            "plug_events": [{"after_ms": 1200, "device": 0, "action": "unplug"}],
            "transcript": ")" + Transcript() + R"("})"),
                                 "flash", SmallImage()});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    // This line shows that the removal was noticed by the pass over the bus. A run that merely
    // waited for the missing answer would end as a failed write too, only later and for another
    // reason.
    EXPECT_THAT(run.out, HasSubstr("Message 7 rised"));
    EXPECT_THAT(run.out, HasSubstr("[1000001@1-1] Устройство отключено"));
    EXPECT_THAT(run.err, HasSubstr("Ошибка при прошивке"));
    // The connection has to be closed even though the device behind it is gone; otherwise the same
    // device could not be opened again after it is plugged in.
    EXPECT_THAT(testing_support::ReadAll(Transcript()), HasSubstr("closed"));
}

// Four devices are written at the same time and the third refuses a block in sector 9. The run as
// a whole ends with 1, while the other three must each be written to the end.
TEST_F(Cli, AllWritesEveryDeviceAndOneFailureDoesNotStopTheOthers) {
    const ProgramRun run = Cli_({Scenario(R"({"devices": [
            {"serial": "1"}, {"serial": "2"},
            {"serial": "3", "faults": [{"command": 7, "sector": 9, "action": "status", "status": 140}]},
            {"serial": "4"}], "transcript": ")" + Transcript() + R"("})"),
                                 "--json", "flash", "--all"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // Events of the four devices are interleaved in the output, so outcomes and progress are kept
    // by serial number.
    std::map<std::string, std::string> outcomes;
    std::map<std::string, int> last_progress;
    for (const auto& e : JsonLines(run.out)) {
        // With several devices at work an event without serial and port could not be assigned to
        // any of them, so every event must carry both, whatever its kind.
        ASSERT_TRUE(e.contains("serial"));
        ASSERT_TRUE(e.contains("port"));
        ASSERT_TRUE(e.contains("time"));
        EXPECT_TRUE(e["time"].get<std::string>().ends_with("Z"));
        const std::string serial = e["serial"];
        if (e["event"] == "progress") {
            // The first progress event of a device has nothing to be compared with. After it each
            // value must be greater than the last, so a repeated percentage fails as well.
            if (last_progress.contains(serial)) {
                EXPECT_GT(e["percent"].get<int>(), last_progress[serial]);  // only rises
            }
            last_progress[serial] = e["percent"];
        }
        if (e["event"] == "result") outcomes[serial] = e["message"];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"1", "Прошивка завершена успешно"},
                                                            {"2", "Прошивка завершена успешно"},
                                                            {"3", "Ошибка 140 при прошивке"},
                                                            {"4", "Прошивка завершена успешно"}}));
    EXPECT_EQ(last_progress["1"], 100);
    // Each of the healthy devices received all 608 blocks.
    const std::string text = testing_support::ReadAll(Transcript());
    // A transcript line holds a tick, the serial number, the direction and then the bytes. The
    // space before the serial keeps "1" from matching a longer number that ends in 1, and the two
    // bytes after ">" pick out the frames that carry a block.
    for (const char* serial : {" 1 > 0E 02", " 2 > 0E 02", " 4 > 0E 02"}) {
        EXPECT_EQ(Occurrences(text, serial), 608u) << serial;
    }
}

// The device is present from 200 to 1200 ms, from 1800 to 2800 ms and from 3400 ms on. Each
// absence lasts 600 ms, longer than the grace of 100 ms, so every return counts as a new arrival:
// three writes before the interrupt at 4500 ms.
TEST_F(Cli, WaitLoopWritesEachPluggedDeviceOnce) {
    const std::string log = (dir_ / "lines.log").string();
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "7", "plugged": false}],
            "plug_events": [{"after_ms": 200, "device": 0, "action": "plug"},
                            {"after_ms": 1200, "device": 0, "action": "unplug"},
                            {"after_ms": 1800, "device": 0, "action": "plug"},
                            {"after_ms": 2800, "device": 0, "action": "unplug"},
                            {"after_ms": 3400, "device": 0, "action": "plug"}]})"),
         "--log", log, "flash", SmallImage(), "--wait", "--loop", "--no-confirm", "--replug-grace", "100"},
        4500ms);
    EXPECT_EQ(run.exit_code, 130) << run.err;  // a loop ends only when interrupted
    EXPECT_EQ(Occurrences(run.out, "summary: serial 7"), 3u) << run.out;
    EXPECT_THAT(run.out, HasSubstr("waiting for the next device"));
    // The log file has to tell the same story as the screen: the image, each device's summary and
    // how the run ended.
    const std::string lines = testing_support::ReadAll(log);
    EXPECT_THAT(lines, HasSubstr(" 7@1-1 (0"));  // stamped worker lines
    EXPECT_THAT(lines, HasSubstr("image: "));
    EXPECT_EQ(Occurrences(lines, "summary: serial 7"), 3u);
    EXPECT_THAT(lines, HasSubstr("exit code 130"));
}

// The counterpart of the test above: the device is away for 700 ms, within the grace of 2000 ms,
// so its return is taken as the restart that follows a write. A second summary would mean it was
// written twice.
TEST_F(Cli, ADeviceRestartingAfterItsWriteIsNotWrittenAgain) {
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "7", "after_write": {"restart_ms": 700}}]})"),
         "flash", SmallImage(), "--wait", "--loop", "--no-confirm", "--replug-grace", "2000"},
        2500ms);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_EQ(Occurrences(run.out, "summary: serial 7"), 1u) << run.out;
}

// The replug is timed from the start of the loader and not from the start of the program, so a
// slow identification cannot move it ahead of the moment it is meant to follow. The device is away
// for 1 s and must be written when it returns.
TEST_F(Cli, LoopWritesADeviceThatReturnsAfterItsLoaderStarted) {
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "7", "firmware_version": null}],
            "plug_events": [{"from": "loader_start", "after_ms": 300, "device": 0,
                             "action": "replug", "down_ms": 1000}]})"),
         "--json", "flash", SmallImage(), "--wait", "--loop", "--no-confirm"},
        3500ms);
    // The loader start is a step on the way, not the device's result: one result, written. The
    // loop itself ends as every loop does, by the interrupt.
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_THAT(run.out, HasSubstr(R"("event":"step")"));
    EXPECT_THAT(run.out, HasSubstr("Отключите прибор и подключите заново."));
    const auto results = Results(run.out);
    ASSERT_EQ(results.size(), 1u) << run.out << run.err;
    EXPECT_EQ(results[0]["result"], "written");
    EXPECT_EQ(results[0]["exit_code"], 0);
    EXPECT_EQ(results[0]["firmware_before"], "Empty");  // the loader answers "Unknown"
}

// Two devices share a serial number, so the loop has to tell them apart by port. If it went by the
// serial number alone, the second would look like one already written and be left out.
TEST_F(Cli, LoopWritesTwoDevicesOfOneSerialNumberOnTwoPorts) {
    const ProgramRun run =
        Cli_({Scenario(R"({"devices": [{"serial": "5"}, {"serial": "5"}]})"), "--json", "flash",
              SmallImage(), "--wait", "--loop", "--no-confirm"},
             2000ms);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    // A multiset keeps repeats, so one port written twice would show up here; a plain set would
    // hide it.
    std::multiset<std::string> written;
    for (const auto& r : Results(run.out)) {
        EXPECT_EQ(r["result"], "written");
        EXPECT_EQ(r["exit_code"], 0);
        written.insert(r["port"].get<std::string>());
    }
    EXPECT_EQ(written, (std::multiset<std::string>{"1-1", "1-2"}));
}

// In this table "image" stands for the version in the written payload, which the device reports
// after its restart. The three rows cover the right version, a different one, and a device that
// stays away for the whole 2 s.
TEST_F(Cli, ConfirmationComparesTheVersionTheDeviceComesBackWith) {
    struct Case {
        std::string after_write;
        std::string result;
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"firmware_version": "image", "restart_ms": 300})", "confirmed", 0},
             {R"({"firmware_version": "PRMA-10.60;", "restart_ms": 300})", "mismatch", 9},
             {R"({"firmware_version": "image"})", "written", 10},  // never comes back
         }) {
        const ProgramRun run =
            Cli_({Scenario(R"({"devices": [{"after_write": )" + c.after_write + "}]}"), "--json", "flash",
                  SmallImage("PRMA-10.66;"), "--confirm", "--confirm-timeout", "2"});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.after_write << run.out << run.err;
        const auto results = Results(run.out);
        ASSERT_EQ(results.size(), 1u) << c.after_write;
        // The stage is "confirm" in all three rows: the write itself was done, and what differs is
        // only what was seen afterwards. This is also why the third row keeps the result "written"
        // although it exits with 10.
        EXPECT_EQ(results[0]["stage"], "confirm");
        EXPECT_EQ(results[0]["result"], c.result) << c.after_write;
        if (c.result == "mismatch") {
            EXPECT_EQ(results[0]["firmware_after"], "PRMA-10.60;");
        }
        if (c.exit_code == 10) {
            EXPECT_EQ(results[0]["confirmation"], "not seen");
        }
    }
}

// Nothing on the command line but --loop: the loop confirms every write by itself.
TEST_F(Cli, TheLoopConfirmsWithoutBeingAsked) {
    // The exit code here is that of the device, read from its result event. The run's own exit
    // code cannot show it, since a loop ends by the interrupt.
    struct Case {
        std::string after_write;
        std::string result;
        int device_code;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"firmware_version": "PRMA-10.60;", "restart_ms": 300})", "mismatch", 9},
             {R"({"firmware_version": "image", "restart_ms": 300})", "confirmed", 0},
         }) {
        RunOptions options;
        options.signals = {{3000ms, SIGINT}};  // the first interrupt lets a running session finish
        const ProgramRun run =
            Cli_({Scenario(R"({"devices": [{"serial": "7", "after_write": )" + c.after_write + "}]}"), "--json",
                  "flash", SmallImage("PRMA-10.66;"), "--wait", "--loop", "--confirm-timeout", "5"},
                 options);
        // The loop reports how it was ended, whatever became of the device: 130 both after a
        // mismatch and after a confirmed write.
        EXPECT_EQ(run.exit_code, 130) << run.out << run.err;
        const auto results = Results(run.out);
        ASSERT_EQ(results.size(), 1u) << c.after_write << run.out << run.err;
        EXPECT_EQ(results[0]["stage"], "confirm");
        EXPECT_EQ(results[0]["result"], c.result);
        EXPECT_EQ(results[0]["exit_code"], c.device_code);
        EXPECT_NE(results[0]["confirmation"], "not asked");
    }
    // The same device once run with the explicit opt-out is only written.
    const ProgramRun unconfirmed =
        Cli_({Scenario(R"({"devices": [{"after_write": {"firmware_version": "PRMA-10.60;", "restart_ms": 300}}]})"),
              "--json", "flash", SmallImage("PRMA-10.66;"), "--wait", "--loop", "--no-confirm"},
             2000ms);
    // The device comes back with the same wrong version that gave a mismatch above. With the
    // opt-out nobody asks for it, so the write stands as "written" and the event says that no
    // confirmation was asked for.
    const auto results = Results(unconfirmed.out);
    ASSERT_EQ(results.size(), 1u) << unconfirmed.out << unconfirmed.err;
    EXPECT_EQ(results[0]["result"], "written");
    EXPECT_EQ(results[0]["confirmation"], "not asked");
}

TEST_F(Cli, StoppingDuringIdentificationOfASilentDeviceIsQuick) {
    // Neither the version question nor the loader start is answered, so identification would go on
    // through all its attempts; the stop has to cut into that waiting.
    const std::string silent = R"({"devices": [{"firmware_version": null, "loader_start_reply": null}],
        "transcript": ")" + Transcript() + R"("})";
    // SIGTERM and SIGHUP stop the run at the first signal. SIGINT is sent twice, as the first one
    // lets work in progress go on and only the second breaks it off.
    for (const std::vector<std::pair<std::chrono::milliseconds, int>>& signals :
         {std::vector<std::pair<std::chrono::milliseconds, int>>{{1500ms, SIGTERM}},
          {{1000ms, SIGINT}, {1500ms, SIGINT}},
          {{1500ms, SIGHUP}}}) {
        RunOptions options;
        options.signals = signals;
        const ProgramRun run = Cli_({Scenario(silent), "info"}, options);
        EXPECT_EQ(run.exit_code, 130) << run.out << run.err;
        // Ends at once rather than after the 30 s of attempts (bench/stop_latency measures it).
        EXPECT_LT(run.after_last_signal, 2000ms);
        EXPECT_THAT(run.out, Not(HasSubstr("compatible:      yes")));
        const std::string transcript = testing_support::ReadAll(Transcript());
        // Each opening must have its closing, at whichever attempt the stop arrived. Equal counts
        // prove this without fixing how many attempts fitted in before the signal.
        EXPECT_EQ(Occurrences(transcript, "opened"), Occurrences(transcript, "closed"));
    }
}

TEST_F(Cli, SecondInterruptStopsAWriteAndClosesTheDevice) {
    // Late enough that a program slowed by a sanitizer on a busy machine is writing by then.
    RunOptions options;
    // The first interrupt leaves the write running; the second, 300 ms later, breaks it off. The
    // write must still be in progress at 1800 ms, so this test uses the built-in image and not the
    // small one.
    options.signals = {{1500ms, SIGINT}, {1800ms, SIGINT}};
    const ProgramRun run = Cli_({Scenario(R"({"transcript": ")" + Transcript() + R"("})"), "flash"}, options);
    EXPECT_EQ(run.exit_code, 130) << run.out << run.err;
    EXPECT_LT(run.after_last_signal, 2000ms);
    // The sectors written so far stay on the device, so the operator has to be told that its
    // firmware may be incomplete.
    EXPECT_THAT(run.out, HasSubstr("прибор может содержать неполную прошивку"));
    EXPECT_THAT(run.out, HasSubstr("stopped"));
    EXPECT_THAT(testing_support::ReadAll(Transcript()), HasSubstr("closed"));
}

// The same interrupt is sent to a plain run and to a loop. The plain run has done what it was
// asked and ends with 0; the loop was cut short and ends with 130, although its one write was
// completed as well.
TEST_F(Cli, FirstInterruptLetsARunningWriteFinish) {
    for (const bool loop : {false, true}) {
        std::vector<std::string> args{"--driver=sim", "flash"};
        if (loop) args.insert(args.end(), {"--loop", "--no-confirm"});
        const ProgramRun run = Cli_(args, 1000ms);
        EXPECT_EQ(run.exit_code, loop ? 130 : 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr("a running write is finished first"));
        EXPECT_THAT(run.out, HasSubstr("Прошивка завершена успешно"));
        // The loop ends with that write: it does not claim to wait for another device.
        EXPECT_THAT(run.out, Not(HasSubstr("waiting for the next device"))) << loop;
    }
}

// Under --json (a station's journal) the stop is an event saying what happens to running writes.
TEST_F(Cli, UnderJsonTheStopIsAnEvent) {
    // "running_writes" states what the signal means for work in progress: SIGINT lets it finish,
    // SIGTERM stops it.
    struct Case {
        int signal;
        const char* name;
        const char* running_writes;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", "finish"}, Case{SIGTERM, "SIGTERM", "stop"}}) {
        RunOptions options;
        options.signals = {{500ms, c.signal}};
        // No device is attached, so the event cannot depend on a write being under way: it states
        // the rule for the signal in either case.
        const ProgramRun run = Cli_({Scenario(R"({"devices": []})"), "--json", "flash", "--wait", "--loop"}, options);
        EXPECT_EQ(run.exit_code, 130) << run.err;
        std::vector<nlohmann::json> stops;
        for (const auto& e : JsonLines(run.out)) {
            if (e["event"] == "stop") stops.push_back(e);
        }
        ASSERT_EQ(stops.size(), 1u) << run.out;
        EXPECT_EQ(stops[0]["signal"], c.name);
        EXPECT_EQ(stops[0]["running_writes"], c.running_writes);
        EXPECT_FALSE(stops[0]["text"].get<std::string>().empty());
        // Advice to interrupt a second time helps a person at a keyboard. In the event's text it
        // must not appear.
        EXPECT_THAT(stops[0]["text"].get<std::string>(), Not(HasSubstr("interrupt again")));
        // The stop is told by the event alone, so a station that collects both streams does not
        // get the same message twice.
        EXPECT_EQ(run.err, "") << c.name;
    }
}

// A device's life at the station, end to end: each case is also a row of the device watch's
// table test. The runs go at once, each in its own folder, so that the whole takes as long as
// the longest.
struct LifeCase {
    std::string name;
    std::string scenario;
    std::vector<std::string> flash;  // after "flash IMAGE"
    // Times count from the start of that case's own run, as do the plug events in its scenario.
    std::vector<std::pair<std::chrono::milliseconds, int>> signals;
    int exit_code;
    // Each result event, in order, as "result/confirmation".
    std::vector<std::string> results;
};

TEST_F(Cli, ADevicesLifeAtTheStationIsToldTruly) {
    const std::string image = SmallImage();
    // One record file for all the runs. They write to it while the others are running, so this
    // also covers several programs sharing a station's records.
    const std::string records = (dir_ / "life.sqlite").string();
    // A fault on command 4 with "nth": 2 lets the first version question pass, the one asked to
    // identify the device, and strikes at the second, asked after the write. In
    // "not-good-replugged" the first confirmation gives up after 1 s, before the replug at 2500
    // ms, and the second has until the interrupt at 6000 ms to do the same.
    const std::vector<LifeCase> cases = {
        // Its first version answer after the restart comes 150 ms late: asked again, never sent
        // the loader start text.
        {"late-first-answer",
         R"({"devices": [{"after_write": {"firmware_version": "image", "restart_ms": 300},
             "faults": [{"command": 4, "nth": 2, "action": "delay", "delay_ms": 150}]}]})",
         {"--wait", "--confirm", "--confirm-timeout", "5"}, {}, 0, {"confirmed/confirmed"}},
        // Unplugged while it is asked for its version, plugged in again a little later.
        {"unplugged-during-confirmation",
         R"({"devices": [{"after_write": {"firmware_version": "image", "restart_ms": 300},
             "faults": [{"command": 4, "nth": 2, "action": "unplug"}]}],
             "plug_events": [{"after_ms": 2500, "device": 0, "action": "plug"}]})",
         {"--wait", "--confirm", "--confirm-timeout", "8"}, {}, 0, {"confirmed/confirmed"}},
        // Not seen again by its confirmation (not good), and the operator replugs it at once to
        // try again: a retry.
        {"not-good-replugged",
         R"({"devices": [{"serial": "7", "after_write": {"firmware_version": "image"}}],
             "plug_events": [{"after_ms": 2500, "device": 0, "action": "replug", "down_ms": 300}]})",
         {"--wait", "--loop", "--confirm-timeout", "1"}, {{6000ms, SIGINT}}, 130,
         {"written/not seen", "written/not seen"}},
        // Confirmed after its restart, and restarts once more.
        {"confirmed-restarting-twice",
         R"({"devices": [{"serial": "7", "after_write": {"firmware_version": "image", "restart_ms": 300}}],
             "plug_events": [{"after_ms": 1800, "device": 0, "action": "replug", "down_ms": 700}]})",
         {"--wait", "--loop", "--confirm-timeout", "5"}, {{4500ms, SIGINT}}, 130, {"confirmed/confirmed"}},
        // Without confirmation, a restart longer than the grace.
        {"slow-restart-no-confirm", R"({"devices": [{"serial": "7", "after_write": {"restart_ms": 1500}}]})",
         {"--wait", "--loop", "--no-confirm", "--replug-grace", "500"}, {{4000ms, SIGINT}}, 130,
         {"written/not asked"}},
        // A stop while it is confirmed: its write is done.
        {"stopped-during-confirmation", R"({"devices": [{"serial": "7"}]})",
         {"--wait", "--loop", "--confirm-timeout", "20"}, {{1500ms, SIGTERM}}, 130, {"written/interrupted"}},
    };
    // Fails at sector 6 every time, after earlier sectors were written, and restarts by itself
    // after each attempt: three attempts, then it is left alone.
    const LifeCase failing{"failing-and-restarting",
                           R"({"devices": [{"serial": "7", "after_write": {"restart_ms": 300},
                               "faults": [{"command": 7, "sector": 6, "times": 100, "action": "status", "status": 140}]}]})",
                           {"--wait", "--loop", "--no-confirm"}, {{7000ms, SIGINT}}, 130,
                           {"failed/not asked", "failed/not asked", "failed/not asked"}};
    // Futures from std::async wait in their destructors for the work to end, so no run outlives
    // the test body, even when a check throws halfway.
    std::vector<std::future<ProgramRun>> runs;
    // Starts one case in the background and returns at once. The future is appended to "runs", so
    // the order of the calls is the order in which the results are collected below.
    auto start = [&](const LifeCase& c, const std::string& image_path) {
        const auto folder = dir_ / c.name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "scenario.json") << c.scenario;
        std::vector<std::string> args{"--driver=sim:" + (folder / "scenario.json").string(), "--json",
                                      "--records", records, "flash"};
        // An empty path means the built-in image. It must not be passed on as an empty argument,
        // which the program would have to take for a file name.
        if (!image_path.empty()) args.push_back(image_path);
        args.insert(args.end(), c.flash.begin(), c.flash.end());
        RunOptions options;
        options.signals = c.signals;
        // The launch policy is needed: with the default one a run may be deferred until get(), and
        // the cases could then run one after another. The lambda copies what it uses, because
        // these variables are gone when the helper returns.
        runs.push_back(std::async(std::launch::async,
                                  [args, folder, options] { return RunProgram(CLI_PROGRAM, args, folder, options); }));
    };
    for (const LifeCase& c : cases) start(c, image);
    start(failing, "");  // the built-in image has sectors before 6
    // Must list the cases in the order they were started, the failing one last, as runs[i] is
    // matched with all[i] by position alone.
    std::vector<LifeCase> all = cases;
    all.push_back(failing);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const LifeCase& c = all[i];
        // Waits for this run if it has not ended yet. The others go on meanwhile, so the loop
        // takes about as long as the slowest case.
        const ProgramRun run = runs[i].get();
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.out << run.err;
        std::vector<std::string> results;
        for (const auto& r : Results(run.out)) {
            // Joins both fields into one text, for example "written/not seen", so that a failed
            // comparison prints the whole course of the device at once.
            results.push_back(r["result"].get<std::string>() + "/" + r["confirmation"].get<std::string>());
        }
        EXPECT_EQ(results, c.results) << c.name << "\n" << run.out << run.err;
        // A device that was written is never told to restart its loader.
        EXPECT_THAT(run.out, Not(HasSubstr("Отключите прибор и подключите заново."))) << c.name;
    }
    // The interrupted confirmation's record says so.
    const ProgramRun listed = Cli_({"--records", records, "records", "list", "--json"});
    EXPECT_THAT(listed.out, HasSubstr(R"("confirmation":"interrupted")")) << listed.out << listed.err;
}

// Replugged as soon as its loader's "STARTED" has been read (its text is whole once the line has
// been quiet for 20 ms), and back a few milliseconds later, before the program has taken its
// session's end: written, every time.
TEST_F(Cli, AReplugAtOnceAfterTheLoaderStartedIsNeverLost) {
    const std::string image = SmallImage();
    std::vector<std::future<ProgramRun>> runs;
    // The delays vary from run to run: after_ms goes through 30, 35, 40 and 45, down_ms through 1,
    // 2 and 3. Run 7, for example, has 45 and 2. After 12 runs every pair has occurred, and the
    // other 8 repeat the first ones. The smallest delay stays above the 20 ms of quiet that
    // complete the loader's text.
    for (int i = 0; i < 20; ++i) {
        const auto folder = dir_ / ("run" + std::to_string(i));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "scenario.json")
            << R"({"devices": [{"serial": "7", "firmware_version": null}],
                  "plug_events": [{"from": "loader_start", "after_ms": )"
            << 30 + i % 4 * 5 << R"(, "device": 0, "action": "replug", "down_ms": )" << 1 + i % 3 << "}]}";
        // Records are switched off, so the timing does not depend on twenty programs waiting for
        // one record file. The timeout of 10 s ends a run that has lost its device, which then
        // fails the check below instead of hanging.
        const std::vector<std::string> args{"--driver=sim:" + (folder / "scenario.json").string(), "--json",
                                            "--records", "off", "flash", image, "--wait", "--no-confirm",
                                            "--timeout", "10"};
        runs.push_back(std::async(std::launch::async, [args, folder] { return RunProgram(CLI_PROGRAM, args, folder, RunOptions{}); }));
    }
    int written = 0;
    for (auto& r : runs) {
        const ProgramRun run = r.get();
        const auto results = Results(run.out);
        // The size is tested before the first element is read, so a run without a result counts as
        // a failure and does not read past the end of the list.
        const bool ok = run.exit_code == 0 && results.size() == 1 && results[0]["result"] == "written";
        written += ok ? 1 : 0;
        EXPECT_TRUE(ok) << run.out << run.err;
    }
    // Each failed run has already been reported with its output; this line adds how many of the
    // twenty succeeded.
    EXPECT_EQ(written, 20);
}

// --wait --timeout after a loader start that no replug follows: the run ends when the time is
// up, with the device's outcome saying why, and as a run in which no device was written.
TEST_F(Cli, TheTimeoutBoundsTheWaitForADeviceWhoseLoaderWasStarted) {
    const std::string scenario = Scenario(R"({"devices": [{"firmware_version": null}]})");
    const auto start = std::chrono::steady_clock::now();
    // No replug is scheduled, so after the loader start the run can only wait until its 2 s are
    // over.
    const ProgramRun run = Cli_({scenario, "--json", "flash", SmallImage(), "--wait", "--timeout", "2"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    // The lower bound shows that the run did wait for the device; the upper one leaves 3 s for
    // starting the program and identifying the device on a slow machine.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
    const auto results = Results(run.out);
    ASSERT_EQ(results.size(), 1u) << run.out;
    EXPECT_EQ(results[0]["stage"], "identify");
    // Two codes side by side: the device's outcome keeps 8, as its loader was started, while the
    // run ends with 3, as no device was written.
    EXPECT_EQ(results[0]["exit_code"], 8);
    EXPECT_THAT(results[0]["message"].get<std::string>(), HasSubstr("--timeout 2 s"));
}

TEST_F(Cli, InterruptedWaitAndWaitTimeout) {
    const std::string nothing = Scenario(R"({"devices": []})");
    // The same wait, ended in two ways: by an interrupt it gives 130, by its own timeout 3, like a
    // run that found no device.
    EXPECT_EQ(Cli_({nothing, "flash", "--wait"}, 500ms).exit_code, 130);
    const ProgramRun timed_out = Cli_({nothing, "flash", "--wait", "--timeout", "1"});
    EXPECT_EQ(timed_out.exit_code, 3);
    EXPECT_THAT(timed_out.err, HasSubstr("Устройство не найдено"));
}

TEST_F(Cli, OutputThatCannotBeWrittenIsReported) {
    const std::string scenario = Scenario(R"({"transcript": ")" + Transcript() + R"("})");
    // A reader that quits: the write goes on to its end, and the lost output is reported.
    RunOptions head;
    // The reader closes its end after one line, so the next write to the pipe fails. Unless the
    // program deals with SIGPIPE, that signal kills it in the middle of writing a device.
    head.reader_quits_after_first_line = true;
    const ProgramRun piped = Cli_({scenario, "flash", SmallImage()}, head);
    // Zero means that the program ended by itself and was not killed by a signal; only then does
    // its exit code mean anything.
    EXPECT_EQ(piped.term_signal, 0);
    EXPECT_EQ(piped.exit_code, 11) << piped.err;
    EXPECT_THAT(piped.err, HasSubstr("cannot write the standard output"));
    // All 8 blocks of the small image arrived, so losing the output did not cut the write short.
    // The transcript is read here because the next runs use the same path.
    EXPECT_EQ(Occurrences(testing_support::ReadAll(Transcript()), " > 0E 02"), 8u);

    RunOptions full;
    // On Linux every write to this device fails with "no space left", which stands for a full disk
    // without having to fill one.
    full.stdout_path = "/dev/full";
    const ProgramRun json = Cli_({scenario, "--json", "flash", SmallImage()}, full);
    EXPECT_EQ(json.exit_code, 11);
    EXPECT_THAT(json.err, HasSubstr("No space left on device"));

    const ProgramRun log = Cli_({scenario, "--log", "/dev/full", "flash", SmallImage()});
    // The code is left open here; what matters is that a log that cannot be written does not pass
    // as success and that the message names its path.
    EXPECT_NE(log.exit_code, 0);
    EXPECT_THAT(log.err, HasSubstr("/dev/full"));
}

TEST_F(Cli, DeviceTextsCannotHideLines) {
    const ProgramRun run = Cli_(
        {Scenario(R"({"devices": [{"serial": "77\u001b[8m", "firmware_version": "PRMA-10.65\u001b[8m"}]})"),
         "flash", SmallImage()});
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(run.out, HasSubstr("77\\x1B[8m"));
}

// Runs the program on a terminal of `columns` columns; returns everything it wrote there.
std::string RunOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                          const std::vector<std::string>& env) {
    // The size is given to the terminal before the program starts, so the program finds the right
    // width the first time it asks.
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    int master = -1;
    // Creates a pseudo-terminal and forks. In the child, which gets 0 here, standard input, output
    // and error are the terminal; the parent reads all of it from the master side, both streams
    // mixed.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        // putenv keeps the pointer and makes no copy. The strings live in the child's memory until
        // execv replaces the process, so they last long enough.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(CLI_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(CLI_PROGRAM, argv.data());
        // Reached only when the program could not be started. _exit leaves at once, without
        // running the exit handlers or flushing the buffers that the child inherited from the test
        // process.
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    while (true) {
        // The output has to be read while the program runs. A terminal buffers only a little, so
        // waiting for the child first could block both sides: the program on a full buffer, the
        // test on the program.
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program has ended
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Collects the ended child so that it does not remain as a zombie. Its exit status is not
    // used: callers judge by the output.
    waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(Cli, ATerminalGetsBarsThatFitAndNoEscapesWhenItCannotTakeThem) {
    const std::vector<std::string> args{"--driver=sim", "flash", SmallImage()};
    // 40 columns are narrow enough that a bar laid out for an ordinary terminal would wrap, and
    // each redraw would then leave a broken line behind.
    const std::string narrow = RunOnTerminal(args, 40, {"TERM=xterm"});
    std::size_t bars = 0;
    std::istringstream lines(narrow);
    for (std::string line; std::getline(lines, line);) {
        // Drop the cursor movements and colours, and the carriage return of the terminal.
        std::string shown;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Skips an escape sequence up to the letter that ends it; the loop's own step then
            // moves past that letter. In "\x1b[31mA" the scan stops at "m" and the next character
            // examined is "A".
            if (line[i] == '\x1b') {
                while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
                continue;
            }
            if (line[i] != '\r') shown += line[i];
        }
        // A bar is recognised by having both a percentage and an opening bracket, which keeps
        // ordinary messages out of the width check.
        if (shown.find("%") != std::string::npos && shown.find(" [") != std::string::npos) {
            ++bars;
            // size() counts bytes, which are never fewer than the characters, so a bar with
            // characters outside ASCII would be judged too strictly rather than too leniently.
            EXPECT_LE(shown.size(), 40u) << shown;
        }
    }
    // Without this, the test would also pass if no bar had been drawn or recognised at all.
    EXPECT_GT(bars, 0u) << narrow;

    const std::string dumb = RunOnTerminal(args, 80, {"TERM=dumb", "NO_COLOR=1"});
    EXPECT_THAT(dumb, HasSubstr("Прошивка завершена успешно"));
    // Not one escape character may appear on a terminal that says it understands none, neither for
    // colours nor for moving the cursor.
    EXPECT_EQ(dumb.find('\x1b'), std::string::npos);
    // Errors in red on a terminal, unless NO_COLOR asks for none.
    const std::vector<std::string> no_device{Scenario(R"({"devices": []})"), "flash"};
    EXPECT_THAT(RunOnTerminal(no_device, 80, {"TERM=xterm"}), HasSubstr("\x1b[31merror: Устройство не найдено"));
    const std::string no_colour = RunOnTerminal(no_device, 80, {"TERM=xterm", "NO_COLOR=1"});
    EXPECT_THAT(no_colour, HasSubstr("error: Устройство не найдено"));
    EXPECT_EQ(no_colour.find("\x1b[31m"), std::string::npos) << no_colour;
}

TEST_F(Cli, QuietShowsResultsAndErrorsOnlyVerboseShowsEveryBlock) {
    const std::string image = SmallImage();
    // The driver option stands after the command in this run and before it in others: both places
    // have to work.
    const ProgramRun quiet = Cli_({"flash", "--driver=sim", image, "-q"});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    // One line break means that the summary checked below is all that was printed.
    EXPECT_EQ(Occurrences(quiet.out, "\n"), 1u) << quiet.out;
    EXPECT_THAT(quiet.out, HasSubstr("summary: serial 1000001"));
    const ProgramRun normal = Cli_({"flash", image, "--driver=sim"});
    EXPECT_THAT(normal.out, Not(HasSubstr("Часть 0 из 8")));
    EXPECT_THAT(normal.out, HasSubstr("Сектор 4 записан"));
    const ProgramRun verbose = Cli_({"--driver=sim", "flash", image, "--verbose"});
    // One such line for each of the 8 blocks of the small image. The default output above has the
    // line per sector but none per block.
    EXPECT_EQ(Occurrences(verbose.out, "Часть "), 8u);
    // The log file has everything whatever is shown.
    const std::string log = (dir_ / "quiet.log").string();
    // The log is complete even with -q, so a problem can be looked into later although the screen
    // showed next to nothing.
    Cli_({"flash", "--driver=sim", "--log", log, image, "-q"});
    EXPECT_EQ(Occurrences(testing_support::ReadAll(log), "Часть "), 8u);
}

TEST_F(Cli, OwnMessagesFollowTheLanguageDeviceLinesKeepTheirs) {
    RunOptions russian;
    // LANGUAGE chooses the message catalogue and LC_ALL the character set. LOCALE_DIR is joined to
    // the literal before it by the preprocessor's string concatenation, so it has to be defined as
    // a string literal.
    russian.env = {"LC_ALL=C.UTF-8", "LANGUAGE=ru", "FLASHFEEDER_LOCALEDIR=" LOCALE_DIR};
    const ProgramRun run = Cli_({"--driver=sim", "info"}, russian);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("совместимость:  да"));
    EXPECT_THAT(run.out, HasSubstr("[1000001@1-1] Подключено новое устройство"));
    EXPECT_THAT(run.out, Not(HasSubstr("compatible:")));
    // The system's own texts in the locale's character set, not transliterated.
    const ProgramRun missing = Cli_({"--driver=sim", "flash", "missing.eraw"}, russian);
    EXPECT_EQ(missing.exit_code, 4) << missing.err;
    EXPECT_THAT(missing.out + missing.err, HasSubstr("Нет такого файла или каталога"));
    const std::string records = "--records=" + (dir_ / "r.sqlite").string();
    // Creates the record file first, so that the lookup below fails because this one record is
    // missing and not because the file is.
    ASSERT_EQ(Cli_({"--driver=sim", records, "-q", "flash"}, russian).exit_code, 0);
    const ProgramRun no_record = Cli_({records, "records", "show", "nope"}, russian);
    EXPECT_THAT(no_record.err, HasSubstr("нет записи nope"));
    // Where the language has no catalogue, English; under the C locale the device's lines stay
    // as written.
    RunOptions german = russian;
    // Replaces the second entry of the list above, LANGUAGE=ru. The index has to follow if that
    // list is reordered.
    german.env[1] = "LANGUAGE=de";
    const ProgramRun german_run = Cli_({"--driver=sim", "info"}, german);
    EXPECT_THAT(german_run.out, HasSubstr("compatible:      yes"));
    EXPECT_THAT(german_run.out, HasSubstr("[1000001@1-1] Подключено новое устройство"));
}

// The device's lines in the user's language: English under an English locale, JSON events too;
// under C and a Russian locale byte for byte as they always were.
TEST_F(Cli, DeviceLinesFollowTheLanguage) {
    const std::string image = SmallImage();
    // Runs a write of the small image in a given locale; the environment entries and arguments
    // passed in are added to the fixed ones.
    auto run = [&](std::vector<std::string> env, std::vector<std::string> args) {
        RunOptions options;
        // An empty locale variable counts as unset. Clearing these keeps the settings of the
        // machine running the test from overriding LANG, which is the last one consulted.
        options.env = {"LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "FLASHFEEDER_LOCALEDIR=" LOCALE_DIR};
        options.env.insert(options.env.end(), env.begin(), env.end());
        args.insert(args.begin(), {"--driver=sim", "flash", image});
        return Cli_(args, options);
    };
    const ProgramRun english = run({"LANG=en_US.UTF-8"}, {});
    EXPECT_EQ(english.exit_code, 0) << english.err;
    EXPECT_THAT(english.out, HasSubstr("[1000001@1-1] New device connected"));
    EXPECT_THAT(english.out, HasSubstr("Writing started."));
    EXPECT_THAT(english.out, HasSubstr(") Sector 4 written"));
    EXPECT_THAT(english.out, Not(HasSubstr("Начало прошивки.")));
    const ProgramRun english_json = run({"LANG=en_US.UTF-8"}, {"--json"});
    bool english_line = false;
    for (const auto& e : JsonLines(english_json.out)) {
        // Has to come before the lookups below: on a const object, reading a key that is missing
        // is not allowed.
        ASSERT_TRUE(e.contains("event"));
        // The event is found by its "line_kind", which does not change with the language; only its
        // text is translated, and that is what is checked.
        if (e["event"] == "log" && e.value("line_kind", "") == "job_start") {
            english_line = e["text"].get<std::string>().ends_with(") Writing started.");
        }
        if (e["event"] == "result") {
            EXPECT_EQ(e["message"], "Firmware written successfully") << e.dump();
        }
    }
    EXPECT_TRUE(english_line) << english_json.out;
    // All three must give the Russian wording: for the device's lines it is the text without
    // translation, so the plain C locale shows it too.
    for (const std::string lang : {"LANG=C", "LANG=ru_RU.UTF-8", "LANG=C.UTF-8"}) {
        const ProgramRun russian = run({lang}, {});
        EXPECT_EQ(russian.exit_code, 0) << lang << russian.err;
        EXPECT_THAT(russian.out, HasSubstr("[1000001@1-1] Подключено новое устройство")) << lang;
        EXPECT_THAT(russian.out, HasSubstr(") Начало прошивки.")) << lang;
        EXPECT_THAT(russian.out, HasSubstr(") Сектор 4 записан")) << lang;
        EXPECT_THAT(russian.out, HasSubstr("Прошивка завершена успешно")) << lang;
    }
}

// A station's settings file gives the image, the port and what goes into the records; the
// command line still wins over it.
TEST_F(Cli, SettingsFileGivesTheStationItsImagePortAndRecordFields) {
    const std::string records = (dir_ / "station.sqlite").string();
    // The keys above [flash] apply to the whole program, those below it to the flash command only.
    // The values are put into the file in quotes, so the folder's path may contain spaces.
    const std::string settings = WriteText("station.conf", "# line 3\n"
        "records = \"" + records + "\"\n"
        "station = \"line3\"\n"
        "operator = \"А. Петрова\"\n"
        "batch = \"WO-1187\"\n"
        "[flash]\n"
        "image = \"" + SmallImage("PRMA-10.66;") + "\"\n"
        "port = \"1-2\"\n");
    const std::string scenario = Scenario(R"({"devices": [{"serial": "1"}, {"serial": "2"}]})");
    // The command line names neither an image nor a port. Two devices are attached, so the run
    // depends on the file's port to choose between them.
    const ProgramRun run = Cli_({"--settings", settings, scenario, "--json", "flash"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto results = Results(run.out);
    ASSERT_EQ(results.size(), 1u) << run.out;
    EXPECT_EQ(results[0]["port"], "1-2");
    EXPECT_EQ(results[0]["image_version"], "PRMA-10.66;");
    // Printed with the result on failure, because without an id the record cannot be looked up
    // below.
    ASSERT_TRUE(results[0].contains("record_id")) << results[0];
    const ProgramRun shown = Cli_({"--records", records, "records", "show", "--json",
                                   results[0]["record_id"].get<std::string>()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const auto record = nlohmann::json::parse(shown.out);
    EXPECT_EQ(record["station"], "line3");
    EXPECT_EQ(record["operator"], "А. Петрова");

    // The command line wins over the file.
    const ProgramRun other_port = Cli_({"--settings=" + settings, scenario, "--json", "flash", "--port", "1-1"});
    // The file still says port 1-2. That the device on 1-1 is written, and only that one, shows
    // that the option replaces the file's value and is not added to it.
    ASSERT_EQ(Results(other_port.out).size(), 1u) << other_port.out << other_port.err;
    EXPECT_EQ(Results(other_port.out)[0]["port"], "1-1");
}

TEST_F(Cli, BadSettingsFilesAreUsageErrorsNamingTheFileAndTheName) {
    // Opening a FIFO for reading blocks until somebody writes to it. A program that simply opened
    // the path it was given would hang here, so it has to find out what kind of file it has first.
    testing_support::GuardedFifo fifo(dir_ / "fifo.conf");
    ASSERT_TRUE(fifo.created());
    struct Case {
        // A word the message must contain: the misspelt key, the option concerned or the file, so
        // that the person editing the settings knows where to look.
        std::string path;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {WriteText("misspelt.conf", "recrods = \"off\"\n"), "recrods"},
             {WriteText("wrong-section.conf", "loop = true\n"), "loop"},
             {WriteText("unknown-flash.conf", "[flash]\nimmage = \"x.eraw\"\n"), "flash.immage"},
             {WriteText("two-values.conf", "records = a b\n"), "--records"},
             {(dir_ / "missing.conf").string(), "missing.conf"},
             {fifo.path().string(), "not a regular file"},
             {dir_.string(), "is a folder"},
         }) {
        const ProgramRun run = Cli_({"--settings", c.path, "--driver=sim", "flash"});
        EXPECT_EQ(run.exit_code, 2) << c.path << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("settings")) << c.path;
        EXPECT_THAT(run.err, HasSubstr(c.error)) << c.path;
        EXPECT_THAT(run.out, Not(HasSubstr("summary:"))) << c.path;  // no device was touched
    }
    // Checked after all the cases have run: no reader was left waiting on the FIFO, so its refusal
    // came from looking at the file and not from a timeout.
    EXPECT_FALSE(fifo.reader_waited());
}

// Some editors begin a file with a UTF-8 byte order mark; the settings are read all the same.
TEST_F(Cli, ASettingsFileMayBeginWithAByteOrderMark) {
    // The escape \xBF ends before "r" because that is no hexadecimal digit. A key beginning with a
    // letter from a to f would be drawn into the escape and needs a string literal of its own.
    const std::string settings = WriteText("bom.conf", "\xEF\xBB\xBFrecords = \"off\"\n[flash]\nimage = \"" +
                                                           SmallImage("PRMA-10.66;") + "\"\n");
    const ProgramRun run = Cli_({"--settings", settings, "--driver=sim", "--json", "flash"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(Results(run.out).size(), 1u) << run.out;
    EXPECT_EQ(Results(run.out)[0]["image_version"], "PRMA-10.66;");
}

// Under --json a program reading the output learns of a usage or settings error from an event
// as well, with its cause; people still read it on standard error.
TEST_F(Cli, UnderJsonUsageAndSettingsErrorsAreEvents) {
    // The rows mix errors found in the settings file with errors on the command line, and put
    // --json before as well as after --settings: the event has to come out in either order.
    struct Case {
        std::vector<std::string> args;
        std::string cause;
        std::string text;  // in the event's text and on standard error
    };
    // Used by the second row to show that the event names the misspelt key, not merely the file.
    const std::string misspelt = WriteText("misspelt.conf", "recrods = \"off\"\n");
    for (const Case& c : std::vector<Case>{
             {{"--settings", (dir_ / "missing.conf").string(), "--json", "flash"}, "settings", "missing.conf"},
             {{"--json", "--settings", misspelt, "flash"}, "settings", "recrods"},
             {{"--json", "flash", "--no-such-option"}, "usage", "--no-such-option"},
             {{"--json", "--settings", WriteText("good.conf", "records = \"off\"\n"), "flash", "--no-such-option"},
              "usage", "settings file"},
             {{"--json", "flash", "--all", "--serial", "1"}, "usage", "--all"},
             {{"--json", "--driver=nonsense", "list"}, "usage", "nonsense"},
         }) {
        const ProgramRun run = Cli_(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.text << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.text));
        const auto events = JsonLines(run.out);
        // Exactly one event: the run stops at the error, and the same error is not reported twice.
        ASSERT_EQ(events.size(), 1u) << c.text << run.out;
        EXPECT_EQ(events[0]["event"], "report");
        EXPECT_EQ(events[0]["kind"], "error");
        EXPECT_EQ(events[0]["cause"], c.cause) << c.text;
        EXPECT_EQ(events[0]["exit_code"], 2);
        EXPECT_EQ(events[0]["schema_version"], 1);
        EXPECT_THAT(events[0]["text"].get<std::string>(), HasSubstr(c.text));
    }
    // Without --json, standard output stays empty for scripts that read it.
    EXPECT_EQ(Cli_({"flash", "--no-such-option"}).out, "");
}

// A station's journal gets the job's start, end and errors by default, the lines per sector and
// per block and every percent only when asked for, and the results and errors alone when quiet.
TEST_F(Cli, JsonEventsFollowTheVerbosity) {
    const ProgramRun normal = Cli_({"--driver=sim", "--json", "flash"});
    ASSERT_EQ(normal.exit_code, 0) << normal.err;
    const auto normal_events = JsonLines(normal.out);
    EXPECT_THAT(normal.out, Not(HasSubstr("Часть ")));
    // Differs from the output for people, which by default has a line for each sector written.
    // Under --json those lines come only with -v.
    EXPECT_THAT(normal.out, Not(HasSubstr("Сектор 16 записан")));
    EXPECT_THAT(normal.out, HasSubstr("Прошивка завершена."));
    EXPECT_EQ(Results(normal.out).size(), 1u);

    const ProgramRun verbose = Cli_({"--driver=sim", "--json", "-v", "flash"});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
    EXPECT_THAT(verbose.out, HasSubstr("Часть "));
    EXPECT_THAT(verbose.out, HasSubstr("Сектор 16 записан"));
    // 608 blocks and 101 percent steps in all; by default a sixth of that at most.
    EXPECT_GT(JsonLines(verbose.out).size(), 700u);
    // Compares the two runs rather than fixed counts, so a new event in both of them does not
    // break the test as long as the default stays at less than a sixth.
    EXPECT_LT(normal_events.size() * 6, JsonLines(verbose.out).size());

    const ProgramRun quiet = Cli_({"--driver=sim", "--json", "-q", "flash"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    for (const auto& e : JsonLines(quiet.out)) {
        // Even the log and progress events are gone. What is left is the device's arrival and its
        // result, enough to count devices and failures.
        EXPECT_THAT(e["event"].get<std::string>(), testing::AnyOf("device", "result")) << e;
    }
    EXPECT_EQ(Results(quiet.out).size(), 1u);
}

// One device written by a station as its service runs it (JSON into the journal, no -v, the
// write confirmed) leaves a few dozen entries, however many sectors and blocks it has: its
// identification, the job's start and end, its warnings and errors, progress by tens and the
// result. A protected sector's warning comes once, not once per block.
TEST_F(Cli, AStationWritesAFewDozenJournalLinesPerDevice) {
    // An upper limit and not an exact count, so that an extra line about the job does not fail the
    // test, while any line per block does: the built-in image has 608.
    constexpr std::size_t kMostLinesPerDevice = 40;
    struct Case {
        std::string device;
        std::string result;
        // Keeping the output short must not cost the lines that explain a result, so each row
        // names the ones that have to remain.
        std::vector<std::string> kept;  // lines a person needs to see
    };
    for (const Case& c : std::vector<Case>{
             {R"({"serial": "7", "after_write": {"firmware_version": "image", "restart_ms": 300}})", "confirmed",
              {"Серийный номер 7", "Версия прошивки PRMA-10.65;", "Начало прошивки.", "Прошивка завершена."}},
             {R"({"serial": "8", "protected_sectors": [12], "faults": [
                  {"command": 2, "sector": 14, "nth": 2, "action": "status", "status": 140},
                  {"command": 7, "sector": 14, "nth": 2, "action": "status", "status": 140}]})",
              "failed",
              {"Сектор защищен от стирания", "Сектор защищен от записи", "Ошибка при записи сектора 14",
               "Ошибка 140 при прошивке"}},
         }) {
        const ProgramRun run = Cli_({Scenario(R"({"devices": [)" + c.device + "]}"), "--json", "flash", "--wait",
                                     "--confirm", "--confirm-timeout", "5"});
        const auto results = Results(run.out);
        ASSERT_EQ(results.size(), 1u) << run.out << run.err;
        EXPECT_EQ(results[0]["result"], c.result);
        EXPECT_LE(JsonLines(run.out).size(), kMostLinesPerDevice) << run.out;
        for (const std::string& line : c.kept) EXPECT_THAT(run.out, HasSubstr(line));
        // "failed" picks the second row, the one with the protected sector 12. Its warning must
        // appear once although each block of that sector is refused; the first row has no
        // protected sector and must not show it.
        EXPECT_EQ(Occurrences(run.out, "Сектор защищен от записи"), c.result == "failed" ? 1u : 0u);
    }
}

// The command codes of the frames a transcript shows the devices received.
std::multiset<int> RequestCodes(const std::string& transcript) {
    // A multiset keeps repeated commands, so callers can count how often a command was sent as
    // well as compare the whole set.
    std::multiset<int> codes;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string tick, serial, direction;
        fields >> tick >> serial >> direction;
        // Only what a device received is counted. Lines with fewer than three fields leave the
        // direction empty and are passed over here too.
        if (direction != ">") continue;
        std::vector<int> bytes;
        // Reads at most six bytes, which is as far as the command code reaches; the rest of a long
        // block frame is not parsed.
        for (std::string hex; bytes.size() < 6 && fields >> hex;) bytes.push_back(std::stoi(hex, nullptr, 16));
        // The code is in bytes 4 and 5, the low byte first: 07 00 gives 7, and 01 02 would give
        // 513. Frames that are too short, or have another value than 14 in byte 2, are left out.
        if (bytes.size() == 6 && bytes[2] == 14) codes.insert(bytes[4] | bytes[5] << 8);
    }
    return codes;
}

TEST_F(Cli, DryRunIdentifiesTheDeviceAndSendsNoEraseOrWrite) {
    // The times are set here because the estimate is checked below: 608 blocks of 2 ms and 13
    // erases of 20 ms make 1216 + 260 = 1476 ms, before any delay of the replies.
    const std::string scenario = Scenario(R"({"devices": [{"timing": {"reply_delay_ms": 1, "erase_ms": 20,
        "write_block_ms": 2}}], "transcript": ")" + Transcript() + R"("})");
    const ProgramRun run = Cli_({scenario, "--json", "flash", "--dry-run"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto results = Results(run.out);
    ASSERT_EQ(results.size(), 1u) << run.out;
    const nlohmann::json& r = results[0];
    EXPECT_EQ(r["result"], "dry-run");
    EXPECT_EQ(r["firmware_before"], "PRMA-10.65;");
    EXPECT_EQ(r["loader_version"], "BOOT-1.4");
    EXPECT_EQ(r["plan"]["sector_map"], "28-sector");
    EXPECT_EQ(r["plan"]["sectors"].size(), 13u);
    EXPECT_EQ(r["plan"]["blocks"], 608);
    EXPECT_TRUE(r["plan"]["estimate"]["device_times_counted"].get<bool>());
    // Holds with the block times alone, 1.216 s, so the check fails if the estimate leaves the
    // device's own times out.
    EXPECT_GT(r["plan"]["estimate"]["seconds"].get<double>(), 1.0);
    const std::multiset<int> asked = RequestCodes(testing_support::ReadAll(Transcript()));
    // The whole set is compared, so this proves two things: no erase or block was sent, and each
    // of the three questions was asked exactly once.
    EXPECT_EQ(asked, (std::multiset<int>{cmdFirmwareVersion, cmdLoaderVersion, cmdPartId}));

    // The same device written: the transcript shows its erases and blocks, as the plan said.
    ASSERT_EQ(Cli_({scenario, "--records", "off", "flash"}).exit_code, 0);
    const std::multiset<int> written = RequestCodes(testing_support::ReadAll(Transcript()));
    // The counts have to equal the plan above. They tie the dry run to the real one: if the way
    // sectors are chosen changes in only one of the two, this is where it shows.
    EXPECT_EQ(written.count(cmdEraseB), 13u);
    EXPECT_EQ(written.count(cmdWriteB), 608u);

    // Without --json, the plan in words, the estimate said to be one.
    const ProgramRun text = Cli_({scenario, "flash", "--dry-run"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // Sectors 4 to 16 are 13 sectors, the same number as in the JSON plan.
    EXPECT_THAT(text.out, HasSubstr("would write:     sectors 4-16: 13 sectors erased, then 608 blocks"));
    EXPECT_THAT(text.out, HasSubstr("read-only:       sectors 0-3"));
    EXPECT_THAT(text.out, HasSubstr(", an estimate: "));
}

// Runs every scenario twice, as a write and as a dry run, and compares the two, so the dry run can
// be trusted to foretell each refusal that comes before the first erase.
TEST_F(Cli, ADryRunEndsWithTheExitCodeOfAWriteUpToItsFirstErase) {
    const std::string bad_image = Write("bad.eraw", std::vector<std::uint8_t>{1, 2, 3});
    struct Case {
        std::string scenario;
        std::vector<std::string> extra;
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"devices": []})", {}, 3},
             {R"({})", {bad_image}, 4},
             {R"({"devices": [{"open_error": "permission"}]})", {}, 6},
             {R"({"devices": [{"open_error": "busy"}]})", {}, 7},
             {R"({"devices": [{"firmware_version": null}]})", {}, 8},
             {R"({"devices": [{"firmware_version": "AIRC-1.0"}]})", {}, 5},
             {R"({"devices": [{"loader_version": "BOOT-1.3"}]})", {}, 5},
             {R"({"devices": [{"part_id": "0x25011723"}]})", {}, 5},
             // A write that would fail at its first erase or block: the dry run sends neither.
             {R"({"devices": [{"blocked": true}]})", {}, 0},
         }) {
        std::vector<std::string> args{Scenario(c.scenario), "--json", "--records", "off", "flash"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun write = Cli_(args);
        // Added after the write has run, so both runs share every other argument and the same
        // scenario file.
        args.push_back("--dry-run");
        const ProgramRun dry = Cli_(args);
        EXPECT_EQ(dry.exit_code, c.exit_code) << c.scenario << "\n" << dry.out << dry.err;
        // In the row with the blocked device the write fails where the dry run succeeds, so the
        // codes are compared only where the dry run itself is expected to fail.
        if (c.exit_code != 0) {
            EXPECT_EQ(write.exit_code, c.exit_code) << c.scenario;
        }
        const auto written = Results(write.out);
        const auto planned = Results(dry.out);
        // Both must give the same number of results: none where no device was worked on, otherwise
        // one. An assertion, since the loop below reads the first element of both lists.
        ASSERT_EQ(planned.size(), written.size()) << c.scenario;
        if (planned.empty() || c.exit_code == 0) continue;
        // The device's outcome must be the same down to its wording, so an operator reads the same
        // message whichever way the device was tried.
        for (const char* field : {"stage", "result", "message", "exit_code"}) {
            EXPECT_EQ(planned[0][field], written[0][field]) << c.scenario << " " << field;
        }
    }
}

// Code 2 covers an unknown command, an unknown driver and options that exclude each other, so a
// script can tell a wrong call from a failed device.
TEST_F(Cli, UsageErrorsExitTwo) {
    EXPECT_EQ(Cli_({"frobnicate"}).exit_code, 2);
    EXPECT_EQ(Cli_({"--driver=usb", "list"}).exit_code, 2);
    EXPECT_EQ(Cli_({"--driver=sim", "flash", "--all", "--serial", "1"}).exit_code, 2);
    // A dry run writes nothing, so there is nothing to loop over, wait for or confirm; each of
    // these options together with it is refused.
    for (const char* with : {"--wait", "--loop", "--confirm"}) {
        EXPECT_EQ(Cli_({"--driver=sim", "flash", "--dry-run", with}).exit_code, 2) << with;
    }
    const ProgramRun help = Cli_({"flash", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("--driver"));
    // The table of exit codes must be in the help of the command as well as in the general help,
    // and only once in each.
    EXPECT_EQ(Occurrences(help.out, "6 permission denied"), 1u);
    EXPECT_EQ(Occurrences(Cli_({"--help"}).out, "6 permission denied"), 1u);
}

}  // namespace
}  // namespace ff
