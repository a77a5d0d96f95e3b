#include "device/device_watch.h"

#include <algorithm>
#include <set>

namespace ff {
namespace {

// Written, and not seen back since: it restarts after its write.
bool MayRestart(const SessionOutcome& o) { return o.result == SessionResult::Written; }

// The image went into the device: its restart after the write belongs to the same session, and
// a confirmation saw it back.
bool ImageWritten(const SessionOutcome& o) {
    return o.result == SessionResult::Written || o.result == SessionResult::Confirmed ||
           o.result == SessionResult::Mismatch;
}

}  // namespace

void DeviceWatch::OnChange(std::uint32_t) {
    for (auto& [key, known] : known_) {
        if (known.state == State::AwaitingReplug) known.change_seen = true;
    }
}

std::size_t DeviceWatch::Writing() const {
    return static_cast<std::size_t>(
        std::count_if(known_.begin(), known_.end(), [](const auto& k) { return k.second.state == State::Writing; }));
}

void DeviceWatch::Observe(std::uint32_t now, const std::vector<DeviceKey>& listed) {
    const std::set<DeviceKey> present(listed.begin(), listed.end());
    for (auto it = known_.begin(); it != known_.end();) {
        Known& k = it->second;
        const bool here = present.contains(it->first);
        bool forget = false;
        switch (k.state) {
            case State::Writing:
                // Its session watches it; that it went is remembered for after the session.
                if (!here) k.missed_since = k.missed_since.value_or(now);
                break;
            case State::Written:
                if (!here) {
                    if (!k.missed_since) k.missed_since = now;
                } else if (k.missed_since && now - *k.missed_since >= rules_.replug_grace_ms) {
                    forget = true;  // away longer than a restart takes: another device, or a new write
                } else {
                    k.missed_since.reset();
                }
                break;
            case State::LeftAlone: forget = !here; break;
            case State::AwaitingReplug:
                // Seen gone: when a pass lists it again, it has been plugged in again.
                if (!here) k.change_seen = true;
                break;
        }
        it = forget ? known_.erase(it) : std::next(it);
    }
}

std::vector<DeviceKey> DeviceWatch::OnPass(std::uint32_t now, const std::vector<DeviceKey>& listed) {
    Observe(now, listed);
    // Back after its loader start: its session starts anew below.
    const std::set<DeviceKey> present(listed.begin(), listed.end());
    std::erase_if(known_, [&](const auto& k) {
        return k.second.state == State::AwaitingReplug && k.second.change_seen && present.contains(k.first);
    });
    std::vector<DeviceKey> start;
    std::size_t writing = Writing();
    const bool begun = Started();
    for (const DeviceKey& key : listed) {
        if (known_.contains(key) || writing >= rules_.at_once) continue;
        // Without loop, the devices of the first pass that found any are the run's; of them,
        // one that is back after its loader start or a replug is taken again.
        if (!rules_.loop && begun && !IsOurs(key)) continue;
        known_[key] = Known{};
        if (!IsOurs(key)) ours_.push_back(key);
        start.push_back(key);
        ++writing;
        ++started_;
    }
    return start;
}

void DeviceWatch::OnEnded(std::uint32_t, const SessionOutcome& outcome) {
    const DeviceKey key = outcome.key();
    if (!outcomes_.contains(key)) order_.push_back(key);
    outcomes_[key] = outcome;
    Known& k = known_[key];
    const bool went_during_session = k.missed_since.has_value();
    k.missed_since.reset();
    k.change_seen = false;
    if (went_during_session && !outcome.LoaderStarted() && !ImageWritten(outcome)) {
        // Unplugged while its session ran, and not written: whatever is listed there next is
        // plugged in anew.
        known_.erase(key);
        return;
    }
    if (outcome.LoaderStarted()) {
        k.state = State::AwaitingReplug;
    } else if (MayRestart(outcome)) {
        k.state = State::Written;
    } else {
        k.state = State::LeftAlone;
    }
}

bool DeviceWatch::IsOurs(const DeviceKey& key) const {
    return std::find(ours_.begin(), ours_.end(), key) != ours_.end();
}

bool DeviceWatch::Busy() const { return Writing() > 0; }

bool DeviceWatch::Done() const {
    if (rules_.loop || !Started() || Busy()) return false;
    return std::none_of(known_.begin(), known_.end(),
                        [](const auto& k) { return k.second.state == State::AwaitingReplug; });
}

std::vector<SessionOutcome> DeviceWatch::Outcomes() const {
    std::vector<SessionOutcome> all;
    for (const DeviceKey& key : order_) all.push_back(outcomes_.at(key));
    return all;
}

}  // namespace ff
