#include "device/confirmation.h"

#include <algorithm>
#include <array>

#include "link/frames.h"
#include "link/text_catalog.h"
#include "link/usb_link.h"

namespace ff {
namespace {

// A clock whose work ends at a deadline as at a cancel, so that every exchange made for a
// confirmation ends with the confirmation's time. Time and the pacing of sends are the base's, as
// on the main path.
class DeadlineClock final : public ForwardingClock {
public:
    DeadlineClock(Clock& base, std::uint32_t deadline) : ForwardingClock(base), deadline_(deadline) {}
    void SleepMs(std::uint32_t ms) override { base().SleepMs(std::min(ms, Left())); }
    void SleepUs(std::uint64_t us) override { base().SleepUs(std::min<std::uint64_t>(us, std::uint64_t{Left()} * 1000)); }
    bool Cancelled() const override { return base().Cancelled() || Left() == 0; }
    std::uint32_t Left() const {
        const auto left = static_cast<std::int32_t>(deadline_ - base().TickMs());
        return left > 0 ? static_cast<std::uint32_t>(left) : 0;
    }

private:
    std::uint32_t deadline_;
};

bool SameVersion(const TFirmwareVersion& a, const TFirmwareVersion& b) {
    return a.Type == b.Type && a.Number == b.Number && a.Suffix == b.Suffix;
}

// How one firmware version request went.
enum class Asked { Version, NoVersion, Silent, HandleDead };

struct Answer {
    Asked asked = Asked::Silent;
    TFirmwareVersion version;
};

Answer AskFirmwareVersion(UsbLink& link) {
    std::array<std::uint8_t, kInfoReplyCapacity> reply{};
    const auto request = InformationRequest(cmdFirmwareVersion);
    if (!link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) return {Asked::HandleDead, {}};
    const int n = link.ReceiveReply(reply.data(), static_cast<std::uint32_t>(reply.size()), kFirmwareVersionTimeoutMs);
    if (n <= 0) return {Asked::Silent, {}};
    Answer answer{Asked::NoVersion, {}};
    if (!IsInformationReplyAccepted(reply, n)) return answer;
    answer.version.Parse(ReplyVersionText(reply, n));
    // A loader answers "Unknown", which parses as no version: it tells what the loader runs, not
    // what firmware the device holds.
    if (answer.version.Number != 0) answer.asked = Asked::Version;
    return answer;
}

}  // namespace

ConfirmationResult ConfirmWrite(Driver& driver, Clock& clock, const EventsAbout& tell, PassSource& passes,
                                const ListedDevice& written, const TFirmwareVersion& expected,
                                const std::string& description_prefix, std::uint32_t timeout_ms) {
    DeadlineClock until_timeout(clock, clock.TickMs() + timeout_ms);
    // A device that restarts is seen to go and come back; where no notifications arrive, a pass
    // that still finds it before it went proves nothing.
    bool seen_absent = passes.Notified();
    std::optional<TFirmwareVersion> other_version;
    std::uint64_t seen = passes.LatestPass();
    const DeviceFilter same_device = [&](const ListedDevice& d) {
        return d.serial == written.serial && d.port == written.port;
    };
    auto ended = [&]() -> ConfirmationResult {
        if (clock.Cancelled()) return {Confirmation::Interrupted, std::nullopt};
        if (other_version) return {Confirmation::Mismatch, other_version};
        return {Confirmation::NotSeen, std::nullopt};
    };
    // Whether a pass is due (the device changed) while the device is being asked.
    bool pass_due = false;
    while (!until_timeout.Cancelled()) {
        if (!pass_due && !passes.WaitForPass(seen, std::min<std::uint32_t>(until_timeout.Left(), 250))) continue;
        pass_due = false;
        const EnumerationResult listed =
            EnumerateDevices(driver, until_timeout, tell, description_prefix, same_device, false);
        if (listed.devices.empty()) {
            seen_absent = true;
            continue;
        }
        const ListedDevice& back = listed.devices.front();
        UsbLink link(driver, until_timeout);
        DeviceChoice choice{back.index, back.serial, std::nullopt};
        if (!back.port.empty()) choice.port = back.port;
        link.ChooseDevice(choice);
        if (!link.OpenDevice()) continue;  // not ready yet; its next change brings a pass
        // Asked until it answers, the time is up, or a pass says that it changed.
        while (!until_timeout.Cancelled()) {
            const Answer answer = AskFirmwareVersion(link);
            if (answer.asked == Asked::HandleDead) break;
            if (answer.asked == Asked::Version) {
                tell.Log(Translate("Версия прошивки ") + DisplayText(answer.version));
                if (SameVersion(answer.version, expected)) return {Confirmation::Confirmed, answer.version};
                // The device may not have restarted yet; only a device that went away and came
                // back with another version is a mismatch for certain.
                other_version = answer.version;
                if (seen_absent) return {Confirmation::Mismatch, other_version};
                break;
            }
            if (passes.WaitForPass(seen, std::min(kConfirmAskPauseMs, until_timeout.Left()))) {
                pass_due = true;
                break;
            }
        }
        link.CloseDevice();
    }
    return ended();
}

}  // namespace ff
