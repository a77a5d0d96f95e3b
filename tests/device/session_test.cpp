// A device session in one process, on the simulated device: from identification through the
// write to confirmation, as its events tell it.
#include "device/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/fake_clock.h"

namespace ff {
namespace {

using sim::DeviceConfig;
using testing_support::FakeClock;

// Passes that come only during the confirmation, one per WaitForPass, each after its scripted
// change of the bus (what a real pass would see after a plug or unplug). The passes made while
// the job runs find nothing due, as when no notification arrives.
class ScriptedPasses final : public PassSource {
public:
    // Time passes by Advance, not SleepMs: the job's thread sleeps on the same clock, whose list
    // of sleeps is for one thread.
    ScriptedPasses(FakeClock& clock, std::vector<std::function<void()>> script)
        : clock_(clock), script_(std::move(script)) {}
    std::atomic<bool> confirming{false};

    bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) override {
        if (!confirming || next_ >= script_.size()) {
            clock_.Advance(ms);
            std::this_thread::yield();
            return false;
        }
        clock_.Advance(std::min<std::uint32_t>(ms, 500));
        script_[next_++]();
        seen = ++pass_;
        return true;
    }
    std::uint64_t LatestPass() const override { return pass_; }
    bool Notified() const override { return true; }

private:
    FakeClock& clock_;
    std::vector<std::function<void()>> script_;
    std::size_t next_ = 0;
    std::uint64_t pass_ = 0;
};

// Everything the session told, in order.
class KeptEvents final : public SessionEvents {
public:
    explicit KeptEvents(FakeClock& clock, ScriptedPasses* passes = nullptr) : clock_(clock), passes_(passes) {}
    std::vector<std::string> kinds;
    std::vector<DeviceKey> devices;
    std::vector<std::string> reports;
    std::vector<ResultEvent> results;
    std::uint32_t confirm_started = 0;
    std::uint32_t ended = 0;

    void OnLogLine(const LogLineEvent& e) override { Keep("log", e.device); }
    void OnReport(const ReportEvent& e) override {
        Keep("report", e.device);
        std::lock_guard lock(mutex_);
        reports.push_back(e.text);
    }
    void OnWorkerLine(const WorkerLineEvent& e) override { Keep("worker", e.device); }
    void OnProgress(const ProgressEvent& e) override { Keep("progress", e.device); }
    void OnStage(const StageEvent& e) override {
        Keep(std::string("stage ") + StageName(e.stage), e.device);
        if (e.stage == SessionStage::Confirm) {
            confirm_started = clock_.Now();
            if (passes_ != nullptr) passes_->confirming = true;
        }
    }
    void OnIdentified(const IdentifiedEvent& e) override { Keep("identified", e.device); }
    void OnResult(const ResultEvent& e) override {
        Keep("result", e.device);
        ended = clock_.Now();
        results.push_back(e);
    }

private:
    void Keep(const std::string& kind, const DeviceKey& key) {
        std::lock_guard lock(mutex_);
        kinds.push_back(kind);
        devices.push_back(key);
    }
    FakeClock& clock_;
    ScriptedPasses* passes_;
    std::mutex mutex_;  // the job's thread tells too
};

ImageToWrite Builtin() {
    ImageVerdict v = ValidateImage(BuiltinImage());
    return {"built-in image", v.version, v.date, v.payload};
}

struct Bench {
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    testing_support::RecordingTones tones;

    // The device as enumeration lists it.
    ListedDevice Listed() {
        ListedDevice d{0, kDescriptionPrefix, {}, {}};
        std::uint32_t count = 0;
        bus.CountDevices(count);  // the driver lists its devices when counting them
        bus.SerialNumber(0, d.serial);
        bus.PortPath(0, d.port);
        return d;
    }
};

SessionOptions Confirming(std::uint32_t timeout_ms) {
    SessionOptions o;
    o.confirm = true;
    o.confirm_timeout_ms = timeout_ms;
    return o;
}

TEST(Session, WrittenDeviceTellsEveryStepAboutItselfAndEndsWithOneResult) {
    Bench b;
    DeviceConfig c;
    c.serial = "4242";
    c.port = "3-1.2";
    b.bus.AddDevice(c);
    KeptEvents events(b.clock);
    ScriptedPasses passes(b.clock, {});
    const SessionOutcome o =
        RunDeviceSession(b.bus, b.clock, b.tones, events, passes, b.Listed(), Builtin(), SessionOptions{});
    EXPECT_EQ(o.result, SessionResult::Written);
    EXPECT_EQ(o.confirmation, Confirmation::NotAsked);
    ASSERT_EQ(events.results.size(), 1u);
    EXPECT_EQ(events.kinds.back(), "result");
    EXPECT_EQ(events.results.front().outcome.result, SessionResult::Written);
    EXPECT_THAT(events.devices, testing::Each(DeviceKey{"4242", "3-1.2"}));
    EXPECT_THAT(events.kinds, testing::IsSupersetOf({"stage identify", "identified", "stage check", "stage write",
                                                     "worker", "progress"}));
    EXPECT_EQ(events.reports, std::vector<std::string>{"Прошивка завершена успешно"});
}

TEST(Session, RefusedImageIsAResultNotAWrite) {
    Bench b;
    DeviceConfig c;
    c.firmware_version = "OTHER-10.65;";  // another type of device: the rules refuse the image
    b.bus.AddDevice(c);
    KeptEvents events(b.clock);
    ScriptedPasses passes(b.clock, {});
    const SessionOutcome o =
        RunDeviceSession(b.bus, b.clock, b.tones, events, passes, b.Listed(), Builtin(), SessionOptions{});
    EXPECT_EQ(o.result, SessionResult::Refused);
    EXPECT_EQ(o.stage, SessionStage::Check);
    EXPECT_THAT(events.kinds, testing::Not(testing::Contains("stage write")));
    EXPECT_TRUE(b.bus.device(0).WrittenSincePlugged() == false);
}

TEST(Session, LoaderStartIsToldAsSuch) {
    Bench b;
    DeviceConfig c;
    c.firmware_version = std::nullopt;  // the firmware does not answer: the loader is started
    b.bus.AddDevice(c);
    KeptEvents events(b.clock);
    ScriptedPasses passes(b.clock, {});
    const SessionOutcome o =
        RunDeviceSession(b.bus, b.clock, b.tones, events, passes, b.Listed(), Builtin(), SessionOptions{});
    EXPECT_TRUE(o.LoaderStarted());
    EXPECT_EQ(o.message, "Отключите прибор и подключите заново.");
}

// Confirmation: the device is written, then the passes see it go and come back.
struct Confirmed {
    SessionOutcome outcome;
    std::uint32_t confirm_ms;  // from the confirmation's start to the result
    std::vector<std::vector<std::uint8_t>> requests;  // what the device received
};

constexpr std::uint32_t kConfirmTimeoutMs = 4000;

// Whether the device was sent the loader start text after its first block was written.
bool LoaderStartAfterTheWrite(const std::vector<std::vector<std::uint8_t>>& requests) {
    bool written = false;
    for (const auto& r : requests) {
        const bool loader_start = r.size() == kLoaderStartText.size() &&
                                  std::equal(r.begin(), r.end(), kLoaderStartText.begin());
        if (written && loader_start) return true;
        if (r.size() > kHeaderSize) {
            const std::uint16_t code = ReadHeader(r.data()).Code;
            if (code == cmdWriteA || code == cmdWriteB) written = true;
        }
    }
    return false;
}

// A clock that can be stopped, as a second Ctrl+C stops the real one.
class StoppableClock final : public ForwardingClock {
public:
    explicit StoppableClock(FakeClock& base) : ForwardingClock(base) {}
    bool Cancelled() const override { return stopped; }
    std::atomic<bool> stopped{false};
};

// The device is written, then each pass of the confirmation comes after the next change of
// `extra` (by default: the device restarts, gone at the first pass and back at the second).
Confirmed WriteAndConfirm(DeviceConfig c, std::vector<std::function<void(sim::SimBus&, StoppableClock&)>> extra = {}) {
    Bench b;
    StoppableClock clock(b.clock);
    b.bus.AddDevice(std::move(c));
    std::vector<std::function<void()>> script{[&] { b.bus.Unplug(0); }, [&] { b.bus.Plug(0); }};
    for (auto& step : extra) script.push_back([&b, &clock, step] { step(b.bus, clock); });
    ScriptedPasses passes(b.clock, std::move(script));
    KeptEvents events(b.clock, &passes);
    const SessionOutcome o = RunDeviceSession(b.bus, clock, b.tones, events, passes, b.Listed(), Builtin(),
                                              Confirming(kConfirmTimeoutMs));
    EXPECT_EQ(events.results.size(), 1u);
    return {o, events.ended - events.confirm_started, b.bus.device(0).Requests()};
}

// Its first version answer after the restart comes later than the request waits: it is asked
// again, and the late answer confirms it.
TEST(Confirmation, DeviceAnsweringLateIsAskedAgainAndConfirmed) {
    DeviceConfig c;
    sim::Fault late;
    late.command = cmdFirmwareVersion;
    late.nth = 2;  // the first came at identification, before the write
    late.action = sim::Fault::Action::Delay;
    late.delay_ms = 150;
    c.faults = {late};
    const Confirmed r = WriteAndConfirm(c);
    EXPECT_EQ(r.outcome.result, SessionResult::Confirmed);
    EXPECT_FALSE(LoaderStartAfterTheWrite(r.requests));
}

// Unplugged while it is asked: the dead handle is dropped at once, and the device plugged in
// again is asked anew and confirmed, long before the time-out.
TEST(Confirmation, DeviceUnpluggedWhileAskedAndBackIsConfirmed) {
    DeviceConfig c;
    sim::Fault unplug;
    unplug.command = cmdFirmwareVersion;
    unplug.nth = 2;
    unplug.action = sim::Fault::Action::Unplug;
    c.faults = {unplug};
    const Confirmed r = WriteAndConfirm(c, {[](sim::SimBus& bus, StoppableClock&) { bus.Plug(0); }});
    EXPECT_EQ(r.outcome.result, SessionResult::Confirmed);
    EXPECT_LT(r.confirm_ms, 2500u);
}

// A stop while the written device is being asked: its write is done, its confirmation was
// interrupted.
TEST(Confirmation, StopDuringTheConfirmationLeavesTheWriteWritten) {
    DeviceConfig c;
    c.after_write.firmware = sim::AfterWrite::Firmware::None;  // never answers: asked until the stop
    const Confirmed r = WriteAndConfirm(c, {[](sim::SimBus&, StoppableClock& clock) { clock.stopped = true; }});
    EXPECT_EQ(r.outcome.result, SessionResult::Written);
    EXPECT_EQ(r.outcome.confirmation, Confirmation::Interrupted);
    EXPECT_STREQ(ConfirmationName(r.outcome.confirmation), "interrupted");
    EXPECT_LT(r.confirm_ms, kConfirmTimeoutMs);
}

TEST(Confirmation, DeviceBackRunningTheImageIsConfirmed) {
    const Confirmed r = WriteAndConfirm({});
    EXPECT_EQ(r.outcome.result, SessionResult::Confirmed);
    EXPECT_EQ(r.outcome.confirmation, Confirmation::Confirmed);
    EXPECT_EQ(DisplayText(r.outcome.firmware_after), DisplayText(Builtin().version));
}

TEST(Confirmation, DeviceBackRunningAnotherVersionIsAMismatch) {
    DeviceConfig c;
    c.after_write.firmware = sim::AfterWrite::Firmware::Text;
    c.after_write.text = "PRMA-9.13;";
    const Confirmed r = WriteAndConfirm(c);
    EXPECT_EQ(r.outcome.result, SessionResult::Mismatch);
    EXPECT_EQ(DisplayText(r.outcome.firmware_after), "PRMA-9.13;");
    EXPECT_THAT(r.outcome.message, testing::HasSubstr("PRMA-9.13;"));
}

// A device that comes back but answers no firmware version has shown nothing: written, not
// confirmed, and no version is made up for it ("-0.0" is a cleared record's text).
TEST(Confirmation, DeviceBackAnsweringNothingIsNotConfirmed) {
    DeviceConfig c;
    c.after_write.firmware = sim::AfterWrite::Firmware::None;
    const Confirmed r = WriteAndConfirm(c);
    // Asked for its version only: a device just written is never told to start its loader.
    EXPECT_FALSE(LoaderStartAfterTheWrite(r.requests));
    EXPECT_EQ(r.outcome.result, SessionResult::Written);
    EXPECT_EQ(r.outcome.confirmation, Confirmation::NotSeen);
    EXPECT_EQ(r.outcome.firmware_after.Number, 0);
    EXPECT_THAT(r.outcome.message, testing::Not(testing::HasSubstr("-0.0")));
    // Identifying a silent device takes longer than the time-out; the time-out ends it.
    EXPECT_LE(r.confirm_ms, kConfirmTimeoutMs + 600);
}

TEST(Confirmation, DeviceUnpluggedWhileIdentifiedIsNotConfirmed) {
    DeviceConfig c;
    sim::Fault unplug;
    unplug.command = cmdFirmwareVersion;
    unplug.nth = 2;  // the first came at identification, before the write
    unplug.action = sim::Fault::Action::Unplug;
    c.faults = {unplug};
    const Confirmed r = WriteAndConfirm(c);
    EXPECT_EQ(r.outcome.result, SessionResult::Written);
    EXPECT_EQ(r.outcome.confirmation, Confirmation::NotSeen);
    EXPECT_EQ(r.outcome.firmware_after.Number, 0);
    EXPECT_THAT(r.outcome.message, testing::Not(testing::HasSubstr("-0.0")));
    EXPECT_LE(r.confirm_ms, kConfirmTimeoutMs + 600);
}

}  // namespace
}  // namespace ff
