/*
 * Checks the hidden key sequence that starts the self-test, and the self-test request itself on a
 * simulated device. The sequence is Ctrl+Alt with V, Q and J, accepted only with suitable gaps
 * between the keys; the tests feed it explicit ticks, so no clock is involved. RunSelfTest is
 * separate from it and is judged by its result, the bytes the device received and the state of the
 * link.
 */
#include "device/self_test.h"

#include <gtest/gtest.h>

#include "link/frames.h"
#include "sim/sim_bus.h"
#include "support/fake_clock.h"

namespace ff {
namespace {

using testing_support::FakeClock;

struct Key {
    char letter;
    bool ctrl;
    bool alt;
    std::uint32_t at;
};

// What one key press must give; a tone of 0 means that no tone is played.
struct Expect {
    bool consumed;
    std::uint32_t tone;
    bool run;
};

// Each call starts a new sequence, so several plays in one test do not affect each other. The size
// check must stop the helper, because the loop indexes both lists.
void Play(const std::vector<Key>& keys, const std::vector<Expect>& expected) {
    ServiceKeySequence sequence;
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto out = sequence.OnKey(keys[i].letter, keys[i].ctrl, keys[i].alt, keys[i].at);
        EXPECT_EQ(out.consumed, expected[i].consumed) << "key " << i;
        EXPECT_EQ(out.tone_hz, expected[i].tone) << "key " << i;
        EXPECT_EQ(out.run_self_test, expected[i].run) << "key " << i;
    }
}

// The gaps are 1500 ms from V to Q and 2500 ms from Q to J.
TEST(ServiceKeySequence, AcceptedWithAShortThenALongGap) {
    Play({{'V', true, true, 10000}, {'Q', true, true, 11500}, {'J', true, true, 14000}},
         {{true, 500, false}, {true, 800, false}, {true, 1000, true}});
}

// In the second play J comes 2500 ms after Q, a gap that is accepted elsewhere. It is refused here
// because the late Q was not taken as the second key.
TEST(ServiceKeySequence, RefusedTimings) {
    // The third key only 1 s after the second.
    Play({{'V', true, true, 10000}, {'Q', true, true, 11500}, {'J', true, true, 12500},
          {'J', true, true, 15000}},
         {{true, 500, false}, {true, 800, false}, {true, 0, false}, {true, 0, false}});
    // The second key 2.5 s after the first.
    Play({{'V', true, true, 10000}, {'Q', true, true, 12500}, {'J', true, true, 15000}},
         {{true, 500, false}, {true, 0, false}, {true, 0, false}});
}

// In the last play Q comes 2500 ms after the first V, which would be too late, but 1500 ms after
// the repeated one. J then follows the repeated Q by 2050 ms.
TEST(ServiceKeySequence, StrayKeysAndModifiers) {
    // Q or J alone are consumed silently.
    Play({{'Q', true, true, 10000}, {'J', true, true, 13000}}, {{true, 0, false}, {true, 0, false}});
    // Ctrl+V and Alt+V pass on; other letters pass on and change nothing.
    Play({{'V', true, false, 10000}, {'V', false, true, 10001}, {'X', true, true, 10002}},
         {{false, 0, false}, {false, 0, false}, {false, 0, false}});
    // A repeated V starts afresh; a repeated accepted Q moves the second tick.
    Play({{'V', true, true, 10000}, {'V', true, true, 11000}, {'Q', true, true, 12500},
          {'Q', true, true, 12900}, {'J', true, true, 14950}},
         {{true, 500, false}, {true, 500, false}, {true, 800, false}, {true, 800, false},
          {true, 1000, true}});
}

class SelfTest : public testing::Test {
protected:
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    UsbLink link{bus, clock};
};

TEST_F(SelfTest, OkOnStatus128WithoutPayload) {
    sim::Device& d = bus.AddDevice({});
    EXPECT_EQ(RunSelfTest(link), SelfTestResult{true});
    const auto expected = SelfTestRequest();
    ASSERT_EQ(d.Requests().size(), 1u);
    // The device keeps its requests as vectors, so the expected bytes are copied into one to be
    // compared.
    EXPECT_EQ(d.Requests()[0], std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(SelfTest, FailOnNoAnswerOrRefusal) {
    sim::DeviceConfig silent;
    sim::Fault f;
    f.command = cmdSelfTest;
    // The fault swallows the first request only; the second run reaches the device's own refusal.
    // Both count as a failed test.
    f.action = sim::Fault::Action::NoAnswer;
    silent.faults = {f};
    silent.self_test_ok = false;
    bus.AddDevice(silent);
    EXPECT_EQ(RunSelfTest(link), SelfTestResult{false});  // no answer
    EXPECT_EQ(RunSelfTest(link), SelfTestResult{false});  // status 129
}

// An empty result means that no test took place, which differs from a failed one. A link that is
// already open must stay open and carry no request, or the self-test would break into the write.
TEST_F(SelfTest, NoDeviceOrARunningWriteLeaveTheTitle) {
    EXPECT_EQ(RunSelfTest(link), std::nullopt);
    sim::Device& d = bus.AddDevice({});
    ASSERT_TRUE(link.OpenDevice());  // a write owns the device
    EXPECT_EQ(RunSelfTest(link), std::nullopt);
    EXPECT_TRUE(link.IsOpen());
    EXPECT_TRUE(d.Requests().empty());
}

}  // namespace
}  // namespace ff
