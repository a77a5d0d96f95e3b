// The command-line program's listeners of the core's events decide by the values the events
// carry: with every text of the core garbled, the console's events, the journal's fields, the live
// page and the records tell the same facts as with the texts as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "cli/commands.h"
#include "cli/records_command.h"
#include "cli/serve.h"
#include "image/firmware_image.h"
#include "link/text_catalog.h"
#include "live/status_json.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"
#include "support/fake_journal.h"
#include "support/temp_dir.h"

namespace ff::cli {
namespace {

using nlohmann::json;
using testing_support::FakeJournal;
using testing_support::Field;

// A catalogue that turns every text into "#", keeping only its conversions so that it is taken
// for a translation: "Сектор %d записан" becomes "# %d #".
std::optional<std::string> Garbled(const char* source) {
    static const std::regex kConversion(R"(%[-+ 0#]*[0-9]*(\.[0-9]+)?(l|ll|h|z)?[diouxXsc]|%[1-9])");
    std::string text = "#";
    const std::string whole = source;
    for (auto it = std::sregex_iterator(whole.begin(), whole.end(), kConversion); it != std::sregex_iterator(); ++it) {
        text += " " + it->str() + " #";
    }
    return text;
}

// What standard output receives while it is held, for the commands that print there.
class HeldStandardOutput {
public:
    HeldStandardOutput() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~HeldStandardOutput() { Release(); }
    HeldStandardOutput(const HeldStandardOutput&) = delete;
    HeldStandardOutput& operator=(const HeldStandardOutput&) = delete;
    std::string Release() {
        if (saved_ < 0) return {};
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        std::fclose(file_);
        return text;
    }

private:
    std::FILE* file_;
    int saved_;
};

// The facts of an event: everything but its words and its times.
json FactsOf(json event) {
    for (const char* wording : {"text", "message", "refusal", "time", "duration_s", "record_id", "updated", "now"}) {
        event.erase(wording);
    }
    return event;
}

// The live page's tiles and results without their times and words.
json BoardFacts(const json& state) {
    json facts = json::object();
    for (const char* list : {"tiles", "results"}) {
        facts[list] = json::array();
        for (json entry : state.value(list, json::array())) {
            for (const char* wording : {"reason", "changed", "time", "duration_s", "seconds_left"}) entry.erase(wording);
            facts[list].push_back(entry);
        }
    }
    return facts;
}

struct Facts {
    std::vector<json> events;               // as the journal has them
    std::vector<std::vector<std::string>> fields;  // the journal's own fields, but the message
    json board;
    std::vector<std::string> record_causes;
};

class TextsCarryNoFacts : public testing_support::TempDirTest {
protected:
    void TearDown() override {
        InstallTextCatalog({});
        TempDirTest::TearDown();
    }

    std::string SmallImage() {
        // Sector 4 alone, its second block all 0xFF: the job warns of it.
        std::vector<std::uint8_t> payload(4096, 0x5A);
        const std::string version = "PRMA-10.66;";
        std::copy(version.begin(), version.end(), payload.begin());
        payload[version.size()] = 0;
        std::fill_n(payload.begin() + 512, 512, 0xFF);
        return Write("small.eraw", BuildImage(version, std::nullopt, payload).bytes);
    }

    Facts Run(const std::string& device, const std::string& name, Verbosity verbosity) {
        auto parsed = sim::ParseScenario(R"({"devices": [{)" + device + "}]}", "scenario");
        EXPECT_TRUE(parsed.scenario) << parsed.error;
        sim::SimBus bus(SystemClock());
        for (auto& d : parsed.scenario->devices) bus.AddDevice(d);

        FakeJournal::Shared journal;
        Console console(OutputMode::Json, verbosity);
        console.SendEventsTo(std::make_unique<FakeJournal>(journal));
        RecordsOptions records_options;
        records_options.location = (dir_ / (name + ".sqlite")).string();
        RecordContext records;
        int code = 0;
        EXPECT_TRUE(OpenRecordsForWrite(console, records_options, records, code));
        CancelToken stop_serving;
        std::string error;
        std::unique_ptr<LiveView> live = LiveView::Start("127.0.0.1:0", &records, stop_serving, error);
        EXPECT_NE(live, nullptr) << error;
        std::atomic<bool> interrupted{false};
        Environment env{console, bus, SystemClock(), interrupted, &records, live.get()};
        FlashOptions options;
        options.image = image_;
        RunFlash(env, options);
        EXPECT_FALSE(console.OutputFailure());

        Facts facts;
        facts.board = BoardFacts(json::parse(live::StatusJsonOf(live->board().State())));
        stop_serving.Cancel();
        live.reset();
        records.recorder.reset();
        for (const auto& entry : journal.entries) {
            facts.events.push_back(FactsOf(json::parse(Field(entry, "MESSAGE"))));
            std::vector<std::string> fields;
            for (const std::string& f : entry) {
                if (f.rfind("MESSAGE=", 0) != 0 && f.rfind("FLASHFEEDER_RECORD_ID=", 0) != 0) fields.push_back(f);
            }
            facts.fields.push_back(fields);
        }
        // The record's cause, as `records show` reads it back.
        for (const auto& entry : journal.entries) {
            const json event = json::parse(Field(entry, "MESSAGE"));
            if (event["event"] != "result" || !event.contains("record_id")) continue;
            HeldStandardOutput out;
            EXPECT_EQ(RunRecordsShow(records_options, event["record_id"], true), 0);
            facts.record_causes.push_back(json::parse(out.Release()).value("cause", "?"));
        }
        return facts;
    }

    std::string image_;
};

TEST_F(TextsCarryNoFacts, GarbledCoreTextsChangeNoFactOfAWrite) {
    struct Case {
        const char* name;
        const char* device;
        const char* cause;
        Verbosity verbosity = Verbosity::Normal;  // which lines the console chooses, by their kind
    };
    const std::vector<Case> cases = {
        {"written", R"("serial": "100")", "none"},
        {"written, every line shown", R"("serial": "99")", "none", Verbosity::Verbose},
        {"protected sector", R"("serial": "101", "protected_sectors": [4])", "protected"},
        {"unplug mid-write", R"("serial": "102", "faults": [{"command": 7, "sector": 4, "nth": 3, "action": "unplug"}])",
         "unplugged"},
        {"refused block", R"("serial": "103", "faults": [{"command": 7, "sector": 4, "action": "status", "status": 140}])",
         "refused"},
        {"busy", R"("serial": "105", "open_error": "busy")", "busy"},
    };
    image_ = SmallImage();
    InstallTextCatalog(Garbled);
    ASSERT_EQ(WorkerLineBody(WorkerLine{}), "#") << "the garbling catalogue is not taken";
    InstallTextCatalog({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallTextCatalog({});
        const Facts written = Run(c.device, std::string(c.name) + "-as-written", c.verbosity);
        InstallTextCatalog(Garbled);
        const Facts garbled = Run(c.device, std::string(c.name) + "-garbled", c.verbosity);
        InstallTextCatalog({});

        // The facts are there to compare: the outcome's cause, and the job's warning of its block
        // of 0xFF bytes wherever the write got to it.
        ASSERT_FALSE(written.events.empty());
        const json& result = written.events.back();
        ASSERT_EQ(result["event"], "result") << result.dump();
        EXPECT_EQ(result["cause"], c.cause) << result.dump();
        EXPECT_EQ(written.record_causes, std::vector<std::string>{c.cause});
        if (std::string(c.cause) == "none") {
            EXPECT_THAT(written.events, testing::Contains(testing::Truly([](const json& e) {
                            return e.value("line_kind", "") == "all_ff_block" && e.value("block", -1) == 1;
                        })));
        }

        EXPECT_EQ(garbled.events, written.events);
        EXPECT_EQ(garbled.fields, written.fields);
        EXPECT_EQ(garbled.board, written.board);
        EXPECT_EQ(garbled.record_causes, written.record_causes);
    }
}

}  // namespace
}  // namespace ff::cli
