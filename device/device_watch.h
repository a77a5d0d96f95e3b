#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "device/outcome.h"

namespace ff {

// How a watch treats the devices it sees.
struct WatchRules {
    // Keep writing devices as they come (else: stop once the first devices have their outcome).
    bool loop = false;
    // Devices written at once; the others wait for a free place.
    std::size_t at_once = 1;
    // Without confirmation, a written device that comes back sooner than this after it
    // disappeared is taken for the same device restarting, not for a new one.
    std::uint32_t replug_grace_ms = 3000;
};

// Which devices to write, and when a run is over, from what the discovery passes list, the
// device-change notifications and the sessions' ends. Pure: it is told the time with each event.
//
// A device is known by its port and serial number. Each device is written once: after its
// session, it is left alone until it is seen unplugged, and a written device that disappears and
// comes back within the grace time is the same device restarting. Passes come 500 ms after the
// last notification of a burst, so a replug shorter than that makes one pass that never sees
// the device gone: a listing at each notification (Observe) sees it. A device whose loader was
// started is expected back: after a device-change notification the first pass that lists it
// starts its session anew, even if no listing caught it unplugged.
class DeviceWatch {
public:
    explicit DeviceWatch(WatchRules rules) : rules_(rules) {}

    // A device-change notification arrived.
    void OnChange(std::uint32_t now);
    // The supported devices attached now, as a listing made at a notification shows them: a
    // device missing from it has been unplugged, even when it is back by the next pass.
    void Observe(std::uint32_t now, const std::vector<DeviceKey>& listed);
    // A discovery pass listed these supported devices (in driver order); returns those whose
    // session is to start now.
    std::vector<DeviceKey> OnPass(std::uint32_t now, const std::vector<DeviceKey>& listed);
    // A session started by OnPass ended with this outcome.
    void OnEnded(std::uint32_t now, const SessionOutcome& outcome);

    // A session is running.
    bool Busy() const;
    // Some session was started.
    bool Started() const { return started_ > 0; }
    // Nothing more to wait for: without loop, once every device started has its outcome and no
    // device is expected back after its loader start.
    bool Done() const;

    // Each device's last outcome, in the order they were first ended. A loader start that no
    // session followed is its device's outcome.
    std::vector<SessionOutcome> Outcomes() const;

private:
    enum class State {
        Writing,         // a session runs
        Written,         // written, not seen back since: it may restart
        LeftAlone,       // ended otherwise: left alone until unplugged
        AwaitingReplug,  // its loader was started; to be written when plugged in again
    };
    struct Known {
        State state = State::Writing;
        std::optional<std::uint32_t> missed_since;  // Written: the first pass that missed it
        bool change_seen = false;  // AwaitingReplug: missed by a pass, or a notification since
    };

    std::size_t Writing() const;
    bool IsOurs(const DeviceKey& key) const;

    WatchRules rules_;
    std::map<DeviceKey, Known> known_;
    std::vector<DeviceKey> order_;                  // devices with an outcome, first end first
    std::map<DeviceKey, SessionOutcome> outcomes_;  // last outcome of each device
    std::size_t started_ = 0;
    std::vector<DeviceKey> ours_;  // every device a session was started for
};

}  // namespace ff
