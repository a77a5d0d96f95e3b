#include "drivers/ftdi/answer_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ff {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A chip behind a host controller, in microseconds from a request's last piece. The answer is
// in the chip `answer_at` after it; an ask before that comes back empty (or with part of the
// answer) and the answer follows at the chip's next latency tick, 1 ms on. A controller with
// `frame_us` reports a transfer at the end of the frame in which it ended, the frames' grid
// `phase_us` ahead of the last piece (each exchange starts right after a report, so the phase
// stays); one without frames reports `report_us` after.
struct Controller {
    double answer_at;
    double frame_us = 0;
    double phase_us = 0;
    double report_us = 60;

    double Reported(double ended) const {
        if (frame_us == 0) return ended + report_us;
        const double since = ended + phase_us;
        return (static_cast<long long>(since / frame_us) + 1) * frame_us - phase_us;
    }
    AskOutcome Outcome(double ask) const {
        if (ask < answer_at) return AskOutcome::TooEarly;
        return Reported(ask) - ask < 500 ? AskOutcome::WholeAtOnce : AskOutcome::WholeReportedLate;
    }
    // When the host has the answer.
    double HandedOver(double ask) const { return ask < answer_at ? Reported(ask + 1000) : Reported(ask); }
};

struct AskRun {
    int too_early = 0;      // of every ask
    double mean_wait = 0;   // from the answer's moment to the host having it, once settled
};

// `exchanges` held asks, the answer's moment moving by up to `jitter_us` from one to the next as
// the last piece's moment on the bus does; the wait is averaged over the last `settled`.
AskRun Ask(Controller chip, double first_after_us, int exchanges, int settled, int jitter_us = 10) {
    AnswerTime time(microseconds(static_cast<long long>(first_after_us)));
    const double answer_at = chip.answer_at;
    AskRun run;
    for (int i = 0; i < exchanges; ++i) {
        chip.answer_at = answer_at + (i * 7919) % (jitter_us + 1);
        const double ask = std::chrono::duration<double, std::micro>(time.After()).count();
        const AskOutcome outcome = chip.Outcome(ask);
        run.too_early += outcome == AskOutcome::TooEarly ? 1 : 0;
        if (i >= exchanges - settled) run.mean_wait += (chip.HandedOver(ask) - chip.answer_at) / settled;
        time.Judge(outcome);
    }
    return run;
}

TEST(AnswerTime, TheAskFindsTheAnswersMomentAndKeepsCloseToIt) {
    struct Case {
        std::string name;
        Controller chip;
        double first_after_us;
        double most_wait_us;  // on average, once settled
        int most_too_early;   // of 600
    };
    // The answer 3100 us after the last piece, in the frame that ends 3850 us after it.
    const Controller frames{3100, 1000, 150};
    for (const Case& c : {
             // Without frames the ask saws a little above the answer's moment. The first answer,
             // seen with the read always pending, is early by up to a tick, or late by the report.
             Case{"no frames, learned a little late", {3100}, 3200, 60 + 30, 15},
             Case{"no frames, learned early", {3100}, 2600, 60 + 30, 15},
             Case{"no frames, learned a tick early", {3100}, 2120, 60 + 30, 15},
             // Learned a frame late, asks land just after a frame began: they move into the
             // answer's own frame, which is reported a frame sooner.
             Case{"frames, a frame late", frames, 3870, 750 + 30, 15},
             Case{"frames, learned early", frames, 2600, 750 + 30, 15},
             // The answer just after a frame began: a good ask is reported late as well, and the
             // ask does not keep going too early to find a sooner report.
             Case{"frames, answer early in its frame", {3100, 1000, 1000 - 3050}, 3400, 950 + 30, 15},
         }) {
        SCOPED_TRACE(c.name);
        const AskRun run = Ask(c.chip, c.first_after_us, 600, 500);
        EXPECT_LE(run.mean_wait, c.most_wait_us);
        EXPECT_LE(run.too_early, c.most_too_early);
    }
}

TEST(AnswerTime, OneAnswerInSoManyIsReadWithTheReadAlwaysPending) {
    AnswerTime time(microseconds(3000));
    int pending = 0;
    for (int i = 0; i < 10 * AnswerTime::kCheckEvery; ++i) pending += time.HoldNext() ? 0 : 1;
    EXPECT_EQ(pending, 10);
}

TEST(AnswerTime, ADeviceThatHasBecomeQuickerIsFollowedAtOnce) {
    AnswerTime time(microseconds(3000));
    time.Judge(AskOutcome::TooEarly);
    time.SeenSooner(microseconds(1000));
    EXPECT_EQ(time.After(), microseconds(1000));
    // What was found too early before no longer bounds how early a late report moves the ask.
    time.Judge(AskOutcome::WholeReportedLate);
    EXPECT_EQ(time.After(), microseconds(1000) - AnswerTime::kEarlierAfterLateReport);
    // Never before the last piece.
    AnswerTime quick(nanoseconds(100));
    quick.Judge(AskOutcome::WholeReportedLate);
    EXPECT_EQ(quick.After(), nanoseconds(0));
}

}  // namespace
}  // namespace ff
