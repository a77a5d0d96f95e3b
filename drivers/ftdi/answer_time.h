#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace ff {

// How a held read of an answer fared.
enum class AskOutcome {
    Unjudged,           // no answer came to it (a time-out, a close)
    TooEarly,           // it came back empty, or brought only part of the answer
    WholeAtOnce,        // it brought the whole answer within half a latency tick
    WholeReportedLate,  // it brought the whole answer, but reported later than that
};

// How long after a request's last piece its answer is in the chip, for one kind of request, and
// so when the held read asks for it. With a read always pending the chip hands a short answer
// over only at its next latency tick; a chip whose timer has run out hands it over as soon as
// the host asks. A late ask costs its lateness; an early one comes back empty and the answer
// waits for the next tick.
//
// The ask saws between the answer's moment and a little after it: it creeps earlier after each
// answer handed over at once and steps back after one asked for too early. A step back of L
// every L / E answers costs a tick T each time and L / 2 on average, least when L is about the
// square root of 2 T E (22 us for a 1 ms tick). The first answer, read with the read always
// pending, tells the moment only to within a tick: until an ask is found too early, each one in
// time moves the next a whole step earlier; asks found too early one after another step back
// twice as far each time, and once one is in time the moment, between the last too early and
// the first in time, is found by halving.
//
// A controller that reports transfers at the end of each frame (1 ms at full speed) hands over
// an answer asked for just after a frame began as late as one asked for at its end: an ask that
// got the whole answer but was reported late may have waited a frame. It moves earlier by a
// larger step, down to a little above the last ask found too early, which itself sinks by the
// creep every answer, so that a device that has become quicker is followed.
class AnswerTime {
public:
    static constexpr std::chrono::nanoseconds kEarlierBy{250};
    static constexpr std::chrono::nanoseconds kLaterBy{25'000};
    static constexpr std::chrono::nanoseconds kLongestStepBack{800'000};
    static constexpr std::chrono::nanoseconds kEarlierAfterLateReport{50'000};
    // One answer in so many is read with the read always pending, to see it come sooner than
    // the slow creep finds it.
    static constexpr int kCheckEvery = 128;

    // `seen`: the first answer, read with the read always pending, came this long after the
    // last piece, less a latency tick (it may have been in the chip that much sooner).
    explicit AnswerTime(std::chrono::nanoseconds seen) : after_(std::max(seen, std::chrono::nanoseconds(0))) {}

    std::chrono::nanoseconds After() const { return after_; }

    // Whether the next answer is read held, or with the read always pending.
    bool HoldNext() { return ++answers_ % kCheckEvery != 0; }

    // An answer read with the read always pending came sooner than the ask would have been: the
    // device has become quicker, and what was learned of it before no longer holds.
    void SeenSooner(std::chrono::nanoseconds seen) {
        after_ = std::max(seen, std::chrono::nanoseconds(0));
        too_early_.reset();
        in_time_.reset();
        early_run_ = 0;
    }

    void Judge(AskOutcome outcome) {
        if (outcome == AskOutcome::Unjudged) return;
        if (too_early_) *too_early_ -= kEarlierBy;
        if (outcome == AskOutcome::TooEarly) {
            too_early_ = after_;
            if (in_time_) {
                Halve();
            } else {
                after_ += std::min(kLaterBy * (1 << std::min(early_run_, 5)), kLongestStepBack);
                ++early_run_;
            }
            return;
        }
        // In time: the answer was in the chip when asked for.
        if (in_time_ || early_run_ > 1) {
            in_time_ = after_;
            Halve();
        } else if (outcome == AskOutcome::WholeAtOnce) {
            after_ -= too_early_ ? kEarlierBy : kLaterBy;
        } else {
            const auto lowest = too_early_ ? *too_early_ + kLaterBy : std::chrono::nanoseconds(0);
            after_ = std::max(std::min(lowest, after_), after_ - kEarlierAfterLateReport);
        }
        early_run_ = 0;
        after_ = std::max(after_, std::chrono::nanoseconds(0));
    }

private:
    // Between the last ask found too early and the first found in time: the next ask halves the
    // gap, until it is the saw's step, where the ask stays with the one in time.
    void Halve() {
        const auto gap = *in_time_ - *too_early_;
        if (gap > 2 * kLaterBy) {
            after_ = *too_early_ + gap / 2;
        } else {
            after_ = *in_time_;
            in_time_.reset();
        }
    }

    std::chrono::nanoseconds after_;
    std::optional<std::chrono::nanoseconds> too_early_;  // the last ask found too early, sunk since
    std::optional<std::chrono::nanoseconds> in_time_;    // the first in time while the gap is halved
    int early_run_ = 0;                                   // asks found too early in a row
    int answers_ = 0;                                     // answers awaited since the first
};

}  // namespace ff
