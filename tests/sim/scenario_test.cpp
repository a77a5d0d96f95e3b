/*
 * Checks how JSON scenarios become simulated devices and plug events, which field a refused text
 * is blamed on, and which files are read at all. ParseScenario takes the text and a name that
 * opens its error messages; LoadScenario takes a path and is used where the file itself matters. A
 * result carries either a scenario or an error, so the tests establish which one it is before they
 * reach into the devices. One test goes further, building a Device from the parsed configuration
 * and putting a request to it. The documentation's own examples are input too, so a change there
 * can fail a test here.
 */
#include "sim/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "link/frames.h"
#include "link/text.h"
#include "support/guarded_fifo.h"
#include "support/temp_dir.h"

namespace ff::sim {
namespace {

using testing::HasSubstr;

// The JSON examples of the documentation, as they stand.
std::vector<std::string> DocumentedScenarios() {
    // DOCS_DIR has to be defined by the build. If the document cannot be opened the text stays
    // empty, no blocks are found, and the count check in the test fails.
    std::ifstream in(std::string(DOCS_DIR) + "/simulated-device.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    std::vector<std::string> blocks;
    const std::string open = "```json\n";
    // Each round moves `start` past the opening fence, cuts up to the next fence, and goes on
    // searching from there. A closing fence is not taken for an opening one, because it lacks the
    // "json" part. If a block is never closed, `end` is npos: the rest of the text becomes the
    // block and the next search ends the loop.
    for (auto start = doc.find(open); start != std::string::npos; start = doc.find(open, start)) {
        start += open.size();
        const auto end = doc.find("```", start);
        blocks.push_back(doc.substr(start, end - start));
        start = end;
    }
    return blocks;
}

TEST(Scenario, DocumentedExamplesGiveTheDevicesTheyDescribe) {
    const auto blocks = DocumentedScenarios();
    // Has to stop the test on a wrong count, because the blocks are indexed below. An example
    // added to the document needs this number changed and its own checks here.
    ASSERT_EQ(blocks.size(), 3u);

    const ScenarioResult defaults = ParseScenario(blocks[0], "defaults");
    ASSERT_TRUE(defaults.scenario) << defaults.error;
    // The first example is held against a default-constructed configuration and not against
    // literals, so changing a default without changing the document fails here.
    const DeviceConfig built_in;
    const DeviceConfig& d0 = defaults.scenario->devices.at(0);
    EXPECT_EQ(d0.description, built_in.description);
    EXPECT_EQ(d0.serial, built_in.serial);
    EXPECT_EQ(d0.firmware_version, built_in.firmware_version);
    EXPECT_EQ(d0.loader_version, built_in.loader_version);
    EXPECT_EQ(d0.part_id, built_in.part_id);
    EXPECT_EQ(d0.loader_start_reply, built_in.loader_start_reply);
    EXPECT_EQ(d0.after_write.firmware, built_in.after_write.firmware);

    const ScenarioResult faults = ParseScenario(blocks[1], "faults");
    ASSERT_TRUE(faults.scenario) << faults.error;
    const DeviceConfig& d = faults.scenario->devices.at(0);
    EXPECT_EQ(d.serial, "042");
    EXPECT_EQ(d.part_id, 0x26013F37u);
    EXPECT_EQ(d.protected_sectors, std::set<int>{12});
    EXPECT_EQ(d.timing.erase_ms, 40u);
    ASSERT_EQ(d.faults.size(), 4u);
    EXPECT_EQ(d.faults[0].command, 2);
    EXPECT_EQ(d.faults[0].sector, 14);
    EXPECT_EQ(d.faults[0].nth, 2);
    EXPECT_EQ(d.faults[0].action, Fault::Action::Status);
    EXPECT_EQ(d.faults[0].status, 140);
    EXPECT_EQ(d.faults[2].times, 3);
    EXPECT_EQ(d.faults[2].action, Fault::Action::NoAnswer);
    // Goes beyond the parsed fields: a device built from this configuration must come out with the
    // 30-sector layout.
    EXPECT_EQ(Device(d).geometry().name, "30-sector");

    const ScenarioResult several = ParseScenario(blocks[2], "several");
    ASSERT_TRUE(several.scenario) << several.error;
    EXPECT_EQ(several.scenario->devices.size(), 2u);
    EXPECT_FALSE(several.scenario->devices[1].plugged);
    ASSERT_EQ(several.scenario->plug_events.size(), 3u);
    EXPECT_EQ(several.scenario->plug_events[1].after_ms, 9000u);
    EXPECT_EQ(several.scenario->plug_events[1].action, PlugEvent::Action::Unplug);
    EXPECT_EQ(several.scenario->plug_events[2].action, PlugEvent::Action::Replug);
    EXPECT_EQ(several.scenario->plug_events[2].down_ms, 1000u);
    EXPECT_EQ(several.scenario->transcript, "transcript.txt");
}

TEST(Scenario, MalformedFilesNameTheField) {
    struct Case {
        std::string json;
        std::string error;
    };
    // As a number these 5000 nines lie far beyond the largest double, about 1.8e308. By contrast
    // 1e308 still fits a double, so in the table it is refused as no suitable integer and not as
    // out of range.
    const std::string digits(5000, '9');
    for (const Case& c : {
             Case{"{", "not valid JSON"},
             Case{R"({"devices": {}})", "devices: expected a list"},
             Case{R"({"devices": [{"serail": "1"}]})", "devices[0].serail: unknown field"},
             Case{R"({"devices": [{"timing": {"erase": 5}}]})",
                  "devices[0].timing.erase: unknown field"},
             Case{R"({"devices": [{"timing": {"erase_ms": -5}}]})",
                  "devices[0].timing.erase_ms: expected a non-negative integer"},
             Case{R"({"devices": [{"part_id": "0xZZ"}]})",
                  "devices[0].part_id: expected a number"},
             Case{R"({"devices": [{"faults": [{"action": "explode"}]}]})",
                  "devices[0].faults[0].action: unknown action \"explode\""},
             Case{R"({"devices": [{"faults": [{"action": "status"}]}]})",
                  "devices[0].faults[0].status: missing"},
             Case{R"({"devices": [{"open_error": "maybe"}]})", "devices[0].open_error"},
             Case{R"({"plug_events": [{"device": 3, "action": "plug"}]})",
                  "plug_events[0].device: no such device"},
             Case{R"({"plug_events": [{"action": "plug", "from": "now"}]})",
                  "plug_events[0].from: expected \"start\" or \"loader_start\""},
             Case{R"({"blocked": true})", "blocked: unknown field"},
             // Numbers a double cannot hold are errors of their field, like any other.
             Case{R"({"devices": [{"part_id": 1e400}]})", "devices[0].part_id: number out of range"},
             Case{R"({"devices": [{}, {"timing": {"erase_ms": )" + digits + "}}]}",
                  "devices[1].timing.erase_ms: number out of range"},
             Case{R"({"plug_events": [{"device": 0}, {"after_ms": -1e400}]})",
                  "plug_events[1].after_ms: number out of range"},
             Case{R"({"devices": [{"part_id": 1e308}]})", "devices[0].part_id: expected a non-negative integer"},
             Case{"{\"devices\": [{\"serial\": \"\xFF\"}]}", "devices[0].serial: not valid JSON"},
             // Texts from the file are shown with control characters escaped.
             Case{R"({"\u001b[8m": 1})", "s.json: \\x1B[8m: unknown field"},
         }) {
        const ScenarioResult r = ParseScenario(c.json, "s.json");
        EXPECT_FALSE(r.scenario) << c.json;
        EXPECT_THAT(r.error, HasSubstr(std::string("s.json: ") + "")) << c.json;
        // The expected text is only a part of the message, so a row may give just the field, as
        // the one for open_error does.
        EXPECT_THAT(r.error, HasSubstr(c.error)) << c.json;
        // Escaping the message once more must change nothing, which proves that no raw control
        // character from the input is left in it.
        EXPECT_EQ(r.error, PrintableText(r.error)) << c.json;
    }
}

// A scenario may not ask for more than a station can have; beyond it the field is named, and
// nothing as large as the refused input is ever built.
TEST(Scenario, DevicesAndTextsBeyondAStationsAreRefused) {
    auto devices = [](std::size_t n) {
        std::string json = R"({"devices": [)";
        for (std::size_t i = 0; i < n; ++i) json += (i ? ",{}" : "{}");
        return json + "]}";
    };
    auto device_with = [](const std::string& field, std::size_t bytes) {
        return R"({"devices": [{")" + field + R"(": ")" + std::string(bytes, 'A') + R"("}]})";
    };
    // Builds a list of n equal entries inside the frame that fits it: faults sit within a device,
    // while plug events stand beside a device list with one default device. The two frames
    // therefore close with different brackets.
    auto many = [](const std::string& list, const std::string& entry, std::size_t n) {
        std::string json = R"({"devices": [{"faults": [)";
        if (list == "plug_events") json = R"({"devices": [{}], "plug_events": [)";
        for (std::size_t i = 0; i < n; ++i) json += (i ? "," : "") + entry;
        return json + (list == "plug_events" ? "]}" : "]}]}");
    };
    const std::string fault = R"({"action": "delay"})";
    const std::string plug = R"({"action": "plug"})";
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // Where a limit is tested from both sides, the row at the limit is accepted and the next, one
    // larger, is refused. The messages hold the limits as plain numbers, so changing a constant
    // such as kMaxDevices, 127 here, fails the test until the text is changed as well.
    for (const Case& c : {
             Case{devices(kMaxDevices), ""},
             Case{devices(kMaxDevices + 1), "devices: more than 127 entries"},
             Case{devices(20000), "devices: more than 127 entries"},
             Case{device_with("serial", kMaxNameBytes), ""},
             Case{device_with("serial", kMaxNameBytes + 1), "devices[0].serial: longer than 126 bytes"},
             Case{device_with("description", 300), "devices[0].description: longer than 126 bytes"},
             Case{device_with("port", 300), "devices[0].port: longer than 126 bytes"},
             Case{device_with("firmware_version", kMaxAnswerBytes), ""},
             Case{device_with("firmware_version", kMaxAnswerBytes + 1),
                  "devices[0].firmware_version: longer than 1000 bytes"},
             Case{device_with("firmware_version", 65522), "devices[0].firmware_version: longer than 1000 bytes"},
             Case{device_with("loader_version", 2000), "devices[0].loader_version: longer than 1000 bytes"},
             Case{device_with("loader_start_reply", 2000), "devices[0].loader_start_reply: longer than 1000 bytes"},
             Case{R"({"devices": [{"after_write": {"firmware_version": ")" + std::string(65522, 'V') + R"("}}]})",
                  "devices[0].after_write.firmware_version: longer than 1000 bytes"},
             Case{many("faults", fault, kMaxFaultsPerDevice), ""},
             Case{many("faults", fault, kMaxFaultsPerDevice + 1), "devices[0].faults: more than 1000 entries"},
             Case{many("plug_events", plug, kMaxPlugEvents + 1), "plug_events: more than 10000 entries"},
             Case{R"({"transcript": ")" + std::string(5000, 't') + R"("})", "transcript: longer than 4096 bytes"},
         }) {
        const ScenarioResult r = ParseScenario(c.json, "s.json");
        if (c.error.empty()) {
            EXPECT_TRUE(r.scenario) << r.error;
        } else {
            EXPECT_FALSE(r.scenario) << c.error;
            // File name and expected text are joined before the search, so the field has to follow
            // the name directly.
            EXPECT_THAT(r.error, HasSubstr("s.json: " + c.error));
        }
    }
}

// The longest answer a scenario allows reaches the program whole through the simulated bus.
TEST(Scenario, TheLongestAllowedVersionTextIsAnsweredWhole) {
    const std::string version(kMaxAnswerBytes, 'V');
    const ScenarioResult r = ParseScenario(R"({"devices": [{"firmware_version": ")" + version + R"("}]})", "s");
    ASSERT_TRUE(r.scenario) << r.error;
    Device device(r.scenario->devices.at(0));
    const auto request = InformationRequest(cmdFirmwareVersion);
    // Receive and Take both use time 0, so the whole answer must be ready without the clock
    // moving. The reply is checked as acceptable before its text is taken out, and the comparison
    // covers all 1000 characters, so a cut answer would fail.
    ASSERT_TRUE(device.Receive(request, 0));
    std::array<std::uint8_t, kInfoReplyCapacity> reply{};
    const std::uint32_t received = device.Take(reply, 0);
    ASSERT_TRUE(IsInformationReplyAccepted(reply, static_cast<int>(received)));
    EXPECT_EQ(ReplyVersionText(reply, static_cast<int>(received)), version);
}

TEST(Scenario, MissingFileIsAClearError) {
    const ScenarioResult r = LoadScenario("/nonexistent/scenario.json");
    EXPECT_FALSE(r.scenario);
    EXPECT_THAT(r.error, HasSubstr("cannot read scenario /nonexistent/scenario.json"));
}

using ScenarioFiles = testing_support::TempDirTest;

TEST_F(ScenarioFiles, OnlyRegularFilesOfAScenariosSizeAreRead) {
    // Opening a FIFO for reading normally blocks until a writer appears, so the loader has to find
    // out the kind of file before it opens it. The check of reader_waited() after the loop shows
    // whether it did.
    testing_support::GuardedFifo fifo(dir_ / "scenario.json");
    ASSERT_TRUE(fifo.created());
    const auto large = dir_ / "large.json";
    // The temporary stream is closed at the end of this statement, so its bytes are on file before
    // the resize. Growing the file to one byte over the limit fills it with zeros, and the size
    // alone must be enough to refuse it.
    std::ofstream(large) << "{}";
    std::filesystem::resize_file(large, kMaxScenarioBytes + 1);
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    // /dev/zero never ends, so a loader that read first and measured afterwards would not come
    // back.
    for (const Case& c : {Case{fifo.path(), "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                          Case{dir_, "is a folder"}, Case{large, "1048577 bytes, more than the 1048576"}}) {
        const ScenarioResult r = LoadScenario(c.path);
        EXPECT_FALSE(r.scenario) << c.path;
        EXPECT_THAT(r.error, HasSubstr("cannot read scenario " + c.path.string() + ": " + c.error));
    }
    EXPECT_FALSE(fifo.reader_waited());

    // An ordinary file in the same folder loads, so the refusals above come from the kind and size
    // of the files and not from where they lie.
    std::ofstream(dir_ / "ok.json") << R"({"devices": [{"serial": "7"}]})";
    const ScenarioResult ok = LoadScenario(dir_ / "ok.json");
    ASSERT_TRUE(ok.scenario) << ok.error;
    EXPECT_EQ(ok.scenario->devices.at(0).serial, "7");
}

}  // namespace
}  // namespace ff::sim
