// JSON events and native journal entries: which are made at each verbosity, with which
// priorities and fields.
#include "cli/console.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "cli/journal.h"
#include "support/fake_journal.h"

namespace ff::cli {
namespace {

using testing_support::FakeJournal;
using testing_support::Field;

using testing::Contains;
using testing::Not;

// These tests feed a scripted flashing session to a Console and check what reaches its outputs:
// journal entries collected by a fake journal, or text captured from standard output. Small
// builders make worker lines from a kind, sector and block, and one shared script drives the same
// events at a chosen verbosity so that counts and priorities can be compared. The fake writes into
// a Shared record that the test owns, so that record is declared before the console and outlives
// it. A last test checks how standard output is recognised as the journal.
ff::WorkerLine Line(WorkerLineKind kind, std::optional<int> sector = std::nullopt, std::optional<int> block = std::nullopt) {
    ff::WorkerLine line;
    line.kind = kind;
    line.sector = sector;
    line.block = block;
    // A line with a block always claims 8 blocks, the number the script's loop sends; a line
    // without one carries 0.
    line.blocks = block ? 8 : 0;
    return line;
}

// Shows a worker line as the session hands it over: its values and their text.
void Show(Console& console, const DeviceTag& device, const ff::WorkerLine& line) {
    // The text is built from the same values, so the two agree here; the test that needs them to
    // disagree calls console.WorkerLine directly.
    console.WorkerLine(device, line, WorkerLineText(line));
}

// Plays one fixed session and returns a copy of the entries, which stays valid after the console
// is gone. Pass a fresh Shared for each run, or entries of an earlier run would be counted too.
// The expected counts and priorities below are worked out from this script, so an event added here
// changes them.
std::vector<std::vector<std::string>> RunConsole(Verbosity verbosity, FakeJournal::Shared& shared) {
    Console console(OutputMode::Json, verbosity);
    console.SendEventsTo(std::make_unique<FakeJournal>(shared));
    const DeviceTag device{"1000001", "1-2"};
    Show(console, device, Line(WorkerLineKind::JobStart));
    Show(console, device, Line(WorkerLineKind::WriteStart, 4));
    for (int block = 0; block < 8; ++block) {
        Show(console, device, Line(WorkerLineKind::Block, 4, block));
        Show(console, device, Line(WorkerLineKind::Protected, 4));  // the same warning each block
    }
    Show(console, device, Line(WorkerLineKind::SectorWritten, 4));
    console.Info(device, "Прошивка завершена успешно");
    for (int percent = 0; percent <= 100; ++percent) console.Progress(device, percent);
    console.Error(device, "Ошибка 140 при прошивке");
    console.Event("result", device,
                  {{"result", "confirmed"}, {"exit_code", 0}, {"record_id", "r-1"}, {"image_sha256", "ab12"}});
    // This result has no record_id, and it must stay the last event: the priority test takes the
    // last two entries as the two results.
    console.Event("result", {"7", "1-1"}, {{"result", "mismatch"}, {"exit_code", 9}});
    EXPECT_FALSE(console.OutputFailure());
    return shared.entries;
}

// Keeps one name per entry, in entry order, so counting a name counts the entries of that event.
std::vector<std::string> EventsOf(const std::vector<std::vector<std::string>>& entries) {
    std::vector<std::string> events;
    for (const auto& e : entries) events.push_back(Field(e, "FLASHFEEDER_EVENT"));
    return events;
}

TEST(JournalEntries, ResultsCarryTheirPriorityAndFields) {
    FakeJournal::Shared shared;
    const auto entries = RunConsole(Verbosity::Normal, shared);
    // Stops the test before size() - 2 is used, which would wrap around on an unsigned size below
    // two.
    ASSERT_GE(entries.size(), 2u);
    const auto& ok = entries[entries.size() - 2];
    const auto& mismatch = entries.back();
    // Journal priorities are the syslog levels, where a lower number is more severe: 5 is notice,
    // 3 is error, 6 is informational and 7 is debug.
    EXPECT_EQ(Field(ok, "PRIORITY"), "5");
    EXPECT_EQ(Field(ok, "FLASHFEEDER_SERIAL"), "1000001");
    EXPECT_EQ(Field(ok, "FLASHFEEDER_PORT"), "1-2");
    EXPECT_EQ(Field(ok, "FLASHFEEDER_RESULT"), "confirmed");
    EXPECT_EQ(Field(ok, "FLASHFEEDER_RECORD_ID"), "r-1");
    EXPECT_EQ(Field(ok, "FLASHFEEDER_IMAGE_SHA256"), "ab12");
    EXPECT_EQ(Field(ok, "SYSLOG_IDENTIFIER"), "flashfeeder-cli");
    // The message is the JSON line standard output would have carried.
    const auto message = nlohmann::json::parse(Field(ok, "MESSAGE"));
    EXPECT_EQ(message["event"], "result");
    EXPECT_EQ(message["record_id"], "r-1");
    EXPECT_EQ(Field(mismatch, "PRIORITY"), "3");
    EXPECT_EQ(Field(mismatch, "FLASHFEEDER_RESULT"), "mismatch");
    EXPECT_EQ(Field(mismatch, "FLASHFEEDER_RECORD_ID"), "<none>");
    // The error's report is told by its text: the message's time may hold the same digits.
    bool error_reported = false;
    for (const auto& e : entries) {
        if (Field(e, "FLASHFEEDER_EVENT") != "report") continue;
        if (nlohmann::json::parse(Field(e, "MESSAGE"))["text"] == "Ошибка 140 при прошивке") {
            error_reported = true;
            EXPECT_EQ(Field(e, "PRIORITY"), "3");
        }
    }
    // Without this flag the loop would pass even if no report held the error's text.
    EXPECT_TRUE(error_reported);
}

TEST(JournalEntries, VerbosityChoosesTheEvents) {
    struct Case {
        Verbosity verbosity;
        std::size_t logs;      // the start and the warning once; when verbose also the two sector
                               // lines, the eight block lines and the seven repeated warnings
        std::size_t progress;  // by tens, or every step when verbose
        std::size_t reports;   // the information and the error, or the error alone when quiet
    };
    // Progress runs from 0 to 100 inclusive, which is 101 steps; the tens 0, 10, ... 100 are 11 of
    // them.
    for (const Case& c : {Case{Verbosity::Quiet, 0, 0, 1}, Case{Verbosity::Normal, 2, 11, 2},
                          Case{Verbosity::Verbose, 19, 101, 2}}) {
        FakeJournal::Shared shared;
        const auto events = EventsOf(RunConsole(c.verbosity, shared));
        EXPECT_EQ(std::count(events.begin(), events.end(), "log"), static_cast<long>(c.logs));
        EXPECT_EQ(std::count(events.begin(), events.end(), "progress"), static_cast<long>(c.progress));
        EXPECT_EQ(std::count(events.begin(), events.end(), "report"), static_cast<long>(c.reports));
        // Results stay out of the table because both must appear at every verbosity, quiet
        // included.
        EXPECT_EQ(std::count(events.begin(), events.end(), "result"), 2);
    }
    // The lines per block and per sector, and the repeats of a warning, are DEBUG.
    FakeJournal::Shared shared;
    std::vector<std::string> block_priorities;
    std::vector<std::string> sector_priorities;
    std::vector<std::string> warning_priorities;
    for (const auto& e : RunConsole(Verbosity::Verbose, shared)) {
        const std::string message = Field(e, "MESSAGE");
        if (message.find("Часть") != std::string::npos) block_priorities.push_back(Field(e, "PRIORITY"));
        // The opening line says "сектора 4" and the closing one "Сектор 4", hence two patterns.
        // The write-protection warning names no sector number and so matches neither.
        if (message.find("сектора 4") != std::string::npos || message.find("Сектор 4") != std::string::npos) {
            sector_priorities.push_back(Field(e, "PRIORITY"));
        }
        if (message.find("защищен") != std::string::npos) warning_priorities.push_back(Field(e, "PRIORITY"));
    }
    EXPECT_EQ(block_priorities, std::vector<std::string>(8, "7"));
    EXPECT_EQ(sector_priorities, std::vector<std::string>(2, "7"));
    // Only the first warning is informational. The seven others count as repeats although a block
    // line stands between each pair.
    EXPECT_EQ(warning_priorities, (std::vector<std::string>{"6", "7", "7", "7", "7", "7", "7", "7"}));
}

// Plain and terminal output keep the lines per sector and every warning; only JSON leaves them
// to -v.
TEST(WorkerLines, TextOutputKeepsTheLinesPerSector) {
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the console before the captured text is read, so output made on
        // destruction would be compared too.
        Console console(OutputMode::Plain);
        const DeviceTag device{"7", "1-1"};
        Show(console, device, Line(WorkerLineKind::WriteStart, 4));
        Show(console, device, Line(WorkerLineKind::Block, 4, 0));
        Show(console, device, Line(WorkerLineKind::Protected, 4));
        Show(console, device, Line(WorkerLineKind::Block, 4, 1));
        Show(console, device, Line(WorkerLineKind::Protected, 4));
        ff::WorkerLine written = Line(WorkerLineKind::SectorWritten, 4);
        // The elapsed time is shown as five digits padded with zeros: 70 becomes (00070), and the
        // lines that leave it unset show (00000).
        written.elapsed_ms = 70;
        Show(console, device, written);
    }
    // Six lines go in and four come out: the two block lines are dropped at the default verbosity,
    // while the second warning is kept. The tag is the serial and the port joined by @.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[7@1-1] (00000) Запись сектора 4:\n"
                   "[7@1-1] (00000) Сектор защищен от записи\n"
                   "[7@1-1] (00000) Сектор защищен от записи\n"
                   "[7@1-1] (00070) Сектор 4 записан\n");
}

// What a line is shown as follows from its values alone: a text that says nothing of its kind
// (another language, a reworded line) is filtered and tagged all the same.
TEST(WorkerLines, TheFilterTakesTheKindNotTheText) {
    FakeJournal::Shared shared;
    {
        Console console(OutputMode::Json, Verbosity::Normal);
        console.SendEventsTo(std::make_unique<FakeJournal>(shared));
        const DeviceTag device{"7", "1-1"};
        // The text names sector 9 while the values say 3, and the next line is a block whose text
        // announces the start of flashing. Both must be dropped at normal verbosity for their
        // kind.
        console.WorkerLine(device, Line(WorkerLineKind::SectorStart, 3), "Перепрошивка сектора 9:");
        console.WorkerLine(device, Line(WorkerLineKind::Block, 3, 1), "Начало прошивки.");
        console.WorkerLine(device, Line(WorkerLineKind::SectorFailed, 3), "line three");
        console.WorkerLine(device, Line(WorkerLineKind::SectorFailed, 3), "line three");  // a repeat
        console.WorkerLine(device, Line(WorkerLineKind::SectorFailed, 4), "line three");  // another sector
    }
    // Of five lines two remain: the sector start, the block and the repeat for sector 3 are left
    // out. The same text for sector 4 is no repeat, because the sector counts in the comparison.
    ASSERT_EQ(shared.entries.size(), 2u);
    for (const auto& entry : shared.entries) {
        const auto message = nlohmann::json::parse(Field(entry, "MESSAGE"));
        EXPECT_EQ(message["text"], "line three");
        EXPECT_EQ(message["line_kind"], "sector_failed");
    }
    EXPECT_EQ(nlohmann::json::parse(Field(shared.entries[0], "MESSAGE"))["sector"], 3);
    EXPECT_EQ(nlohmann::json::parse(Field(shared.entries[1], "MESSAGE"))["sector"], 4);
}

TEST(WorkerLines, BlockEventsCarryTheirPlace) {
    FakeJournal::Shared shared;
    {
        // Verbose is needed here, as block lines make no entry at normal verbosity.
        Console console(OutputMode::Json, Verbosity::Verbose);
        console.SendEventsTo(std::make_unique<FakeJournal>(shared));
        Show(console, {"7", "1-1"}, Line(WorkerLineKind::Block, 12, 5));
    }
    ASSERT_EQ(shared.entries.size(), 1u);
    const auto message = nlohmann::json::parse(Field(shared.entries[0], "MESSAGE"));
    EXPECT_EQ(message["line_kind"], "block");
    EXPECT_EQ(message["sector"], 12);
    EXPECT_EQ(message["block"], 5);
    EXPECT_EQ(message["blocks"], 8);
    // The block number is printed as stored, without adding one.
    EXPECT_EQ(message["text"], "(00000)   Часть 5 из 8");
}

TEST(JournalEntries, AJournalThatDoesNotListenIsAnOutputFailure) {
    FakeJournal::Shared shared;
    // Set before the event is sent, so the send itself is what fails.
    shared.listening = false;
    Console console(OutputMode::Json);
    console.SendEventsTo(std::make_unique<FakeJournal>(shared));
    console.Event("result", {"1", "1-1"}, {{"result", "written"}, {"exit_code", 0}});
    // The failure is not thrown out of Event but kept for the caller to ask about. The assertion
    // also guards the dereference below.
    ASSERT_TRUE(console.OutputFailure());
    EXPECT_THAT(*console.OutputFailure(), testing::HasSubstr("journal"));
}

TEST(JournalStream, OnlyTheStreamSystemdNamedIsTheJournal) {
    struct stat st {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    // systemd puts the device and inode numbers of the stream into JOURNAL_STREAM, as decimals
    // joined by a colon. Building the value from the real standard output lets the test run on a
    // terminal, a pipe or a file alike.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(StandardOutputIsJournal());
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
    EXPECT_FALSE(StandardOutputIsJournal());  // output redirected elsewhere by the service's command
    ::setenv("JOURNAL_STREAM", "garbage", 1);
    // A value that is not a device and inode pair counts as no match, not as an error.
    EXPECT_FALSE(StandardOutputIsJournal());
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(StandardOutputIsJournal());
}

}  // namespace
}  // namespace ff::cli
