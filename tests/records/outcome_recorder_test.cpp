// The one recorder of both front ends, on its own: the window's hand-over that never waits, the
// command line's wait for its record, both at once from many threads, and the one opener.
#include "records/outcome_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "records/recorder.h"
#include "support/temp_dir.h"

namespace ff::records {
namespace {

// Each test gets its own folder, and FileChoice names the same file in it at every call, so two
// recorders opened within one test share one store.
class OutcomeRecorderTest : public testing_support::TempDirTest {
protected:
    RecordsChoice FileChoice() const {
        RecordsChoice choice;
        choice.location = (dir_ / "records.sqlite").string();
        choice.station = "bench-7";
        choice.batch = "WO-1";
        return choice;
    }
    // Every third number fails: Outcome(3) has serial 1003, port 1-3 and the cause Unplugged,
    // while Outcome(1) has serial 1001, port 1-1 and is written with no cause.
    static SessionOutcome Outcome(int n) {
        SessionOutcome o;
        o.device.listed.serial = std::to_string(1000 + n);
        o.device.listed.port = "1-" + std::to_string(n % 4);
        o.result = n % 3 == 0 ? SessionResult::Failed : SessionResult::Written;
        o.cause = n % 3 == 0 ? Cause::Unplugged : Cause::None;
        o.stage = SessionStage::Write;
        return o;
    }
    static ImageFacts Image() { return {"PRMA-10.65;", "01.01.2027", 4096, std::nullopt, std::string(64, 'a')}; }
};

TEST_F(OutcomeRecorderTest, OpenedNowTheStoreIsThereBeforeAnyRecord) {
    std::string error;
    auto recorder = OutcomeRecorder::Open(FileChoice(), true, error);
    ASSERT_TRUE(recorder) << error;
    ASSERT_NE(recorder->store(), nullptr);
    EXPECT_EQ(recorder->station().station, "bench-7");
    EXPECT_EQ(recorder->station().batch, "WO-1");
    // Opened later, the store comes with the first record.
    auto later = OutcomeRecorder::Open(FileChoice(), false, error);
    ASSERT_TRUE(later) << error;
    EXPECT_EQ(later->store(), nullptr);
    // Submit may give the id back before the record is stored, so Flush has to come before the
    // store is looked at. The id is then looked up through the first recorder, which shows that
    // both work on one file.
    std::string id = later->Submit(Outcome(1), Image(), {"line"});
    ASSERT_TRUE(later->Flush(10000));
    EXPECT_NE(later->store(), nullptr);
    EXPECT_TRUE(recorder->store()->local().Find(id, error)) << error;
}

TEST_F(OutcomeRecorderTest, TheOpenerTellsAChoiceFromAStore) {
    std::string error;
    bool choice_refused = false;
    RecordsChoice empty;
    empty.location = "";
    EXPECT_FALSE(OutcomeRecorder::Open(empty, true, error, &choice_refused));
    EXPECT_TRUE(choice_refused);
    RecordsChoice unwritable;
    unwritable.location = (dir_ / "no-such-folder" / "deeper" / "records.sqlite").string();
    std::filesystem::create_directories(dir_ / "no-such-folder");
    // Without permissions nobody but root can make a store below this folder. They are given back
    // further down so that the folder can be cleared away; the checks between are EXPECTs, which
    // do not leave the test early.
    std::filesystem::permissions(dir_ / "no-such-folder", std::filesystem::perms::none);
    const bool root = ::geteuid() == 0;  // root writes anywhere
    if (!root) {
        EXPECT_FALSE(OutcomeRecorder::Open(unwritable, true, error, &choice_refused));
        EXPECT_FALSE(choice_refused) << "a store that cannot be opened is no usage error";
        EXPECT_FALSE(error.empty());
    }
    std::filesystem::permissions(dir_ / "no-such-folder", std::filesystem::perms::owner_all);
    // A folder where the file should be cannot be a store, even for root.
    RecordsChoice folder;
    folder.location = dir_.string();
    EXPECT_FALSE(OutcomeRecorder::Open(folder, true, error, &choice_refused));
    // The flag was true after the empty choice, so finding it false also shows that the opener
    // resets it itself.
    EXPECT_FALSE(choice_refused);
    RecordsChoice off;
    off.location = "off";
    auto none = OutcomeRecorder::Open(off, true, error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->off());
    // Recording that is switched off gives no id, yet this is no failure: the error text, which an
    // earlier refusal may have filled, must be empty afterwards.
    EXPECT_FALSE(none->Store(Outcome(1), Image(), {}, error));
    EXPECT_TRUE(error.empty());
}

// The window's threads hand outcomes over while the command line's wait for theirs, and a
// listener comes and goes: every record is kept once, each waiter learns of its own.
TEST_F(OutcomeRecorderTest, HandOversAndWaitsFromManyThreadsKeepEveryRecord) {
    std::string error;
    auto recorder = OutcomeRecorder::Open(FileChoice(), true, error);
    ASSERT_TRUE(recorder) << error;
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::mutex ids_mutex;
    std::set<std::string> ids;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Numbers run from 0 to 199 without overlap, for example 79 for thread 3 at i = 4,
                // so no two records share a serial.
                const int n = t * kEach + i;
                std::string id;
                if (t % 2 == 0) {
                    id = recorder->Submit(Outcome(n), Image(), {"line " + std::to_string(n)});
                } else {
                    std::string why;
                    const auto kept = recorder->Store(Outcome(n), Image(), {"line " + std::to_string(n)}, why);
                    // A failed ASSERT leaves only this thread's lambda, not the test; the ids it
                    // did not add then show in the counts below.
                    ASSERT_TRUE(kept) << why;
                    id = *kept;
                    ++stored;
                }
                // Taken only after the recorder call has returned, so the lock guards the set
                // without lining up the calls under test.
                std::lock_guard lock(ids_mutex);
                ids.insert(id);
            }
        });
    }
    std::atomic<int> notices{0};
    std::thread listener([&] {
        for (int i = 0; i < 50; ++i) {
            recorder->Listen([&](const std::string&) { ++notices; }, nullptr);
            recorder->Listen(nullptr, nullptr);
        }
    });
    for (auto& t : threads) t.join();
    listener.join();
    // Comes after the joins: no thread can add a record any more, and those handed over must be
    // stored before they are looked up.
    ASSERT_TRUE(recorder->Flush(20000));
    // Four of the eight threads wait for 25 records each, which makes 100. The set must hold 200
    // ids; a repeated one would leave it smaller.
    EXPECT_EQ(stored.load(), kThreads / 2 * kEach);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const std::string& id : ids) {
        const auto found = recorder->store()->local().Find(id, error);
        ASSERT_TRUE(found) << id << error;
        EXPECT_EQ(found->station, "bench-7");
        EXPECT_TRUE(found->cause == "none" || found->cause == "unplugged") << found->cause;
    }
    EXPECT_EQ(notices.load(), 0) << "nothing failed, and no central database to forward to";
}

}  // namespace
}  // namespace ff::records
