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
    // A device that ended well and goes away sooner than this after its session ended (or after
    // it came back from such a restart) is restarting, however long it then stays away. For a
    // device that did not end well, an absence this long or longer lets it be tried anew.
    std::uint32_t replug_grace_ms = 3000;
    // Sessions in a row that did not end well that a device gets while it is replugged (or
    // restarts by itself) more quickly than the grace.
    int attempts = 3;
};

// The watch's state of one device, by its port and serial number.
enum class WatchState {
    Writing,         // its session runs
    AwaitingReplug,  // its loader was started: written when it is plugged in again
    EndedWell,       // written (confirmed, or without confirmation): left alone while it restarts
    EndedBadly,      // did not end well: plugged in again, it is tried again
    LeftAlone,       // did not end well `attempts` times in a row: left alone until it is away
                     // for longer than the grace
};
const char* WatchStateName(WatchState state);

// Whether an outcome is one the device is left alone after: the image is in and nothing says
// otherwise.
bool EndedWell(const SessionOutcome& outcome);

// Which devices to write, and when a run is over, from what the discovery passes list, the
// device-change notifications, the sessions' ends and a stop. Pure: it is told the time with each
// event. Each device (port + serial) is in one WatchState, or unknown; what happens on each event
// in each state is the table in docs/cli.md ("What the station does with each device"):
//
// - unknown: listed by a pass, it is a new plug-in and its session starts (when there is a free
//   place; without loop, only the devices of the first pass that found any are taken);
// - Writing: what is seen meanwhile (gone, back, notifications) is kept for after the session;
//   its end moves the device on by the outcome;
// - AwaitingReplug: seen gone by a listing, or any notification since its loader start (the
//   session's own time included), and then listed by a pass: its session starts;
// - EndedWell: gone within the grace after its end or its last return, it is restarting; when
//   it is listed again it is the same plug-in. Gone later than that, it was unplugged: forgotten,
//   the next listing is a new plug-in;
// - EndedBadly: seen gone and listed again, however short the absence, it is tried again, until
//   `attempts` sessions in a row have not ended well; an absence of at least the grace starts
//   the count anew;
// - LeftAlone: listed again after an absence of at least the grace, it is tried again from a new
//   count; after a shorter one it stays left alone.
//
// Passes come 500 ms after the last notification of a burst, so a replug shorter than that makes
// one pass that never sees the device gone: a listing at each notification (Observe) sees it.
class DeviceWatch {
public:
    explicit DeviceWatch(WatchRules rules, std::uint32_t now = 0) : rules_(rules), idle_since_(now) {}

    // A device-change notification arrived.
    void OnChange(std::uint32_t now);
    // The supported devices attached now, as a listing made at a notification shows them: a
    // device missing from it has been unplugged, even when it is back by the next pass.
    void Observe(std::uint32_t now, const std::vector<DeviceKey>& listed);
    // A discovery pass listed these supported devices (in driver order); returns those whose
    // session is to start now.
    std::vector<DeviceKey> OnPass(std::uint32_t now, const std::vector<DeviceKey>& listed);
    // A session started by OnPass ended with this outcome. An outcome of a device that has no
    // session running is not taken.
    void OnEnded(std::uint32_t now, const SessionOutcome& outcome);
    // A stop was asked for: no session starts any more.
    void OnStop(std::uint32_t now);

    // A session is running.
    bool Busy() const;
    // Some session was started.
    bool Started() const { return started_ > 0; }
    // Since when no session has run: the start, or the end of the last session.
    std::uint32_t IdleSince() const { return idle_since_; }
    // Nothing more to wait for: once stopped, or without loop, once every device started has
    // its outcome and no device is expected back after its loader start.
    bool Done() const;
    // A device is expected back after its loader start.
    bool AwaitingAny() const;
    // The device's state; none when it is unknown (never seen, or forgotten).
    std::optional<WatchState> StateOf(const DeviceKey& key) const;

    // Each device's last outcome, in the order they were first ended. A loader start that no
    // session followed is its device's outcome.
    std::vector<SessionOutcome> Outcomes() const;

private:
    struct Known {
        WatchState state = WatchState::Writing;
        std::uint32_t since = 0;                  // EndedWell: its session's end or its last return
        std::optional<std::uint32_t> gone_since;  // a listing missed it, and none listed it since
        bool went = false;          // seen gone since it entered its state
        bool changed = false;       // a notification since it entered its state
        bool long_absence = false;  // away for the grace or longer since it entered its state
        int failures = 0;           // sessions in a row that did not end well
    };

    std::size_t Writing() const;
    bool IsOurs(const DeviceKey& key) const;
    // Whether a device in `k`'s state, listed by a pass, is to be written now.
    bool WantsSession(Known& k);

    WatchRules rules_;
    std::map<DeviceKey, Known> known_;
    std::vector<DeviceKey> order_;                  // devices with an outcome, first end first
    std::map<DeviceKey, SessionOutcome> outcomes_;  // last outcome of each device
    std::size_t started_ = 0;
    std::vector<DeviceKey> ours_;  // every device a session was started for
    std::uint32_t idle_since_ = 0;
    bool stopping_ = false;
};

}  // namespace ff
