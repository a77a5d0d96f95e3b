#include "device/device_watch.h"

#include <algorithm>
#include <set>

namespace ff {
namespace {

// The image went into the device: a restart during the session was the device's own.
bool ImageWritten(const SessionOutcome& o) {
    return o.result == SessionResult::Written || o.result == SessionResult::Confirmed ||
           o.result == SessionResult::Mismatch;
}

}  // namespace

const char* WatchStateName(WatchState state) {
    switch (state) {
        case WatchState::Writing: return "writing";
        case WatchState::AwaitingReplug: return "awaiting replug";
        case WatchState::EndedWell: return "ended well";
        case WatchState::EndedBadly: return "ended badly";
        case WatchState::LeftAlone: return "left alone";
    }
    return "?";
}

bool EndedWell(const SessionOutcome& o) {
    if (o.result == SessionResult::Confirmed) return true;
    return o.result == SessionResult::Written &&
           (o.confirmation == Confirmation::NotAsked || o.confirmation == Confirmation::Interrupted);
}

void DeviceWatch::OnChange(std::uint32_t) {
    for (auto& [key, known] : known_) {
        if (known.state == WatchState::Writing || known.state == WatchState::AwaitingReplug) known.changed = true;
    }
}

std::size_t DeviceWatch::Writing() const {
    return static_cast<std::size_t>(std::count_if(known_.begin(), known_.end(), [](const auto& k) {
        return k.second.state == WatchState::Writing;
    }));
}

void DeviceWatch::Observe(std::uint32_t now, const std::vector<DeviceKey>& listed) {
    const std::set<DeviceKey> present(listed.begin(), listed.end());
    for (auto it = known_.begin(); it != known_.end();) {
        Known& k = it->second;
        const bool here = present.contains(it->first);
        bool forget = false;
        if (!here && !k.gone_since) {
            k.gone_since = now;
            k.went = true;
            // Gone later than a restart would go: unplugged, and whatever comes back is plugged
            // in anew.
            forget = k.state == WatchState::EndedWell && now - k.since >= rules_.replug_grace_ms;
        } else if (here && k.gone_since) {
            if (now - *k.gone_since >= rules_.replug_grace_ms) k.long_absence = true;
            k.gone_since.reset();
            // Back from a restart: it may restart once more.
            if (k.state == WatchState::EndedWell) k.since = now;
        }
        it = forget ? known_.erase(it) : std::next(it);
    }
}

bool DeviceWatch::WantsSession(Known& k) {
    switch (k.state) {
        case WatchState::Writing:
        case WatchState::EndedWell: return false;
        case WatchState::AwaitingReplug: return k.went || k.changed;
        case WatchState::EndedBadly: return k.went;
        case WatchState::LeftAlone:
            if (!k.went) return false;
            k.went = false;
            return k.long_absence;
    }
    return false;
}

std::vector<DeviceKey> DeviceWatch::OnPass(std::uint32_t now, const std::vector<DeviceKey>& listed) {
    Observe(now, listed);
    std::vector<DeviceKey> start;
    if (stopping_) return start;
    std::size_t writing = Writing();
    const bool begun = Started();
    for (const DeviceKey& key : listed) {
        if (writing >= rules_.at_once) break;
        // Without loop, the devices of the first pass that found any are the run's; of them,
        // one that is back after its loader start or a replug is taken again.
        if (!rules_.loop && begun && !IsOurs(key)) continue;
        const auto it = known_.find(key);
        if (it != known_.end() && !WantsSession(it->second)) continue;
        Known fresh;
        // An absence of the grace or longer starts the count of attempts anew.
        if (it != known_.end() && !it->second.long_absence) fresh.failures = it->second.failures;
        known_[key] = fresh;
        if (!IsOurs(key)) ours_.push_back(key);
        start.push_back(key);
        ++writing;
        ++started_;
    }
    return start;
}

void DeviceWatch::OnEnded(std::uint32_t now, const SessionOutcome& outcome) {
    const DeviceKey key = outcome.key();
    const auto it = known_.find(key);
    if (it == known_.end() || it->second.state != WatchState::Writing) return;
    if (!outcomes_.contains(key)) order_.push_back(key);
    outcomes_[key] = outcome;
    Known& k = it->second;
    const bool absent_now = k.gone_since.has_value();
    if (outcome.LoaderStarted()) {
        // Whatever was seen during the session counts: a replug right after the loader's answer
        // may have come and gone before the session ended.
        k.state = WatchState::AwaitingReplug;
    } else if (EndedWell(outcome)) {
        k.state = WatchState::EndedWell;
        k.since = now;
        k.failures = 0;
    } else {
        ++k.failures;
        k.state = k.failures >= rules_.attempts ? WatchState::LeftAlone : WatchState::EndedBadly;
        // A written device that went during its confirmation was restarting; it has been
        // plugged in anew only if it is still away. A device that went while it was not
        // written was unplugged: whatever is listed there next is plugged in anew, and after an
        // absence of the grace or longer it is tried from a new count.
        if (ImageWritten(outcome)) {
            k.went = absent_now;
            k.long_absence = false;
        }
        k.changed = false;
    }
    if (Writing() == 0) idle_since_ = now;
}

void DeviceWatch::OnStop(std::uint32_t) { stopping_ = true; }

bool DeviceWatch::IsOurs(const DeviceKey& key) const {
    return std::find(ours_.begin(), ours_.end(), key) != ours_.end();
}

bool DeviceWatch::Busy() const { return Writing() > 0; }

bool DeviceWatch::AwaitingAny() const {
    return std::any_of(known_.begin(), known_.end(),
                       [](const auto& k) { return k.second.state == WatchState::AwaitingReplug; });
}

bool DeviceWatch::Done() const {
    if (Busy()) return false;
    if (stopping_) return true;
    if (rules_.loop || !Started()) return false;
    return !AwaitingAny();
}

std::optional<WatchState> DeviceWatch::StateOf(const DeviceKey& key) const {
    const auto it = known_.find(key);
    if (it == known_.end()) return std::nullopt;
    return it->second.state;
}

std::vector<SessionOutcome> DeviceWatch::Outcomes() const {
    std::vector<SessionOutcome> all;
    for (const DeviceKey& key : order_) all.push_back(outcomes_.at(key));
    return all;
}

}  // namespace ff
