// A central database that accepts connections and never answers holds nothing for longer than
// its time-out, and nothing at all once the run is cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "record_fixtures.h"
#include "records/postgres_store.h"
#include "records/recorder.h"
#include "silent_server.h"
#include "support/temp_dir.h"

namespace ff::records {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::SampleRecord;

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class CentralWaitsTest : public ff::testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(server_.ok()) << "no loopback port to listen on";
    }
    ff::testing_support::SilentServer server_;
};

// One attempt, for every address and both encryption choices together, ends at its time-out;
// the next one within the pause does not wait again.
TEST_F(CentralWaitsTest, AConnectionAttemptEndsAtItsTimeOutAndIsNotRepeatedAtOnce) {
    for (const std::string& url : {server_.Url(), server_.UrlPreferringTls()}) {
        SCOPED_TRACE(url);
        PostgresStore store(url, {}, 2);
        std::string error;
        auto start = Clock::now();
        EXPECT_FALSE(store.Connect(error));
        const auto first = Since(start);
        EXPECT_NE(error.find("no answer within 2 s"), std::string::npos) << error;
        // The store's deadline and this measure are read from the clock a moment apart.
        EXPECT_GE(first, milliseconds(1950));
        EXPECT_LT(first, milliseconds(4000)) << "one attempt, not one per address or per encryption choice";
        std::string again;
        start = Clock::now();
        EXPECT_FALSE(store.Add(SampleRecord(1), again));
        EXPECT_LT(Since(start), milliseconds(1000));
        EXPECT_EQ(again, error);
    }
}

TEST_F(CentralWaitsTest, ACancelEndsAConnectionAttempt) {
    std::atomic<bool> cancelled{false};
    PostgresStore store(server_.Url(), [&] { return cancelled.load(); });  // the default 5 s time-out
    std::string error;
    bool connected = true;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        connected = store.Connect(error);
        done = true;
    });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(done.load()) << "the server never answers: the attempt is still waiting";
    const auto cancel_at = Clock::now();
    cancelled = true;
    connecting.join();
    EXPECT_FALSE(connected);
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    EXPECT_LT(Since(cancel_at), milliseconds(PostgresStore::kConnectTimeoutS * 1000 / 2));
    // Once cancelled, nothing is tried at all.
    const auto start = Clock::now();
    EXPECT_FALSE(store.Connect(error));
    EXPECT_LT(Since(start), milliseconds(100));
}

// The end of a program whose records wait for an unanswering server: forwarding gives up at
// once when cancelled, and the record stays on the station.
TEST_F(CentralWaitsTest, ARecorderEndsAtOnceWhenCancelled) {
    std::atomic<bool> cancelled{false};
    RecordsLocation location{RecordsLocation::Kind::Central, dir_ / "station.sqlite", server_.Url(),
                             [&] { return cancelled.load(); }};
    std::string error;
    auto recorder = Recorder::Open(location, true, nullptr, error);
    ASSERT_TRUE(recorder) << error;
    ASSERT_TRUE(recorder->Record(SampleRecord(2), error)) << error;
    std::this_thread::sleep_for(milliseconds(300));  // forwarding is waiting for the server by now
    cancelled = true;
    const auto start = Clock::now();
    recorder.reset();
    EXPECT_LT(Since(start), milliseconds(PostgresStore::kConnectTimeoutS * 1000 / 2));
    auto local = SqliteStore::Open(location.file, SqliteStore::Mode::MustExist, error);
    ASSERT_TRUE(local) << error;
    std::uint64_t waiting = 0;
    ASSERT_TRUE(local->CountUnforwarded(waiting, error)) << error;
    EXPECT_EQ(waiting, 1u);
}

// Without a signal, the end of a program whose central database never answers waits for the one
// connection attempt under way, at its documented default time-out, and tries no second one.
TEST_F(CentralWaitsTest, AProgramEndWaitsForOneConnectionTimeOutAtMost) {
    RecordsLocation location{RecordsLocation::Kind::Central, dir_ / "station.sqlite", server_.Url(), {}};
    std::string error;
    const auto start = Clock::now();
    auto recorder = Recorder::Open(location, true, nullptr, error);
    ASSERT_TRUE(recorder) << error;
    ASSERT_TRUE(recorder->Record(SampleRecord(4), error)) << error;
    recorder.reset();
    const auto waited = Since(start);
    EXPECT_GE(waited, milliseconds(PostgresStore::kConnectTimeoutS * 1000));
    EXPECT_LT(waited, milliseconds(2 * PostgresStore::kConnectTimeoutS * 1000)) << "one attempt, not two";
}

}  // namespace
}  // namespace ff::records
