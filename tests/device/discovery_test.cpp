#include "device/discovery.h"

#include "device/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/sim_bus.h"
#include "support/fake_clock.h"
#include "support/recorders.h"

namespace ff {
namespace {

using sim::DeviceConfig;
using testing::ElementsAre;
using testing::Each;
using testing_support::FakeClock;
using testing_support::RecordingReports;
using testing_support::RecordingView;
using Lines = std::vector<std::string>;

// Declaration order matters: the link is built from the bus and the clock, and discovery from the
// link, the clock, the reports and the view, so each member must stay below those it is given.
class DiscoveryTest : public testing::Test {
protected:
    FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    UsbLink link{bus, clock};
    RecordingReports reports;
    RecordingView view;
    Discovery discovery{link, clock, reports, view};

    sim::Device& Add(DeviceConfig config = {}) { return bus.AddDevice(std::move(config)); }
    static DeviceConfig Described(const char* description) {
        DeviceConfig c;
        c.description = description;
        return c;
    }
    // Counts log lines equal to the whole text, not lines containing it. The cast makes the signed
    // result of std::count comparable with unsigned expectations.
    std::size_t Count(const std::string& line) const {
        return static_cast<std::size_t>(std::count(reports.log.begin(), reports.log.end(), line));
    }
};

// The one reading of the driver's list: our device with its serial number and port; another
// adapter left alone unless every device is listed; one whose description cannot be read still
// has its place in a listing of every device.
TEST_F(DiscoveryTest, TheListIsReadOnceAnIndexAndOtherAdaptersAreLeftAlone) {
    Add();
    DeviceConfig other = Described("USB Serial");
    other.serial = "FT99";
    other.port = "1-2";
    Add(other);
    DeviceConfig locked;
    locked.open_error = DriverStatus::PermissionDenied;
    locked.port = "1-3";
    Add(locked);
    std::uint32_t count = 0;
    ASSERT_EQ(bus.CountDevices(count), DriverStatus::Ok);
    ASSERT_EQ(count, 3u);

    const ListingEntry ours = ReadListingAt(bus, 0, kDescriptionPrefix);
    EXPECT_TRUE(ours.ours);
    EXPECT_TRUE(ours.supported);
    EXPECT_EQ(ours.device.serial, "1000001");
    EXPECT_EQ(ours.device.port, "1-1");

    const ListingEntry left_alone = ReadListingAt(bus, 1, kDescriptionPrefix);
    EXPECT_EQ(left_alone.described, DriverStatus::Ok);
    EXPECT_EQ(left_alone.device.description, "USB Serial");
    EXPECT_FALSE(left_alone.ours || left_alone.supported);
    EXPECT_EQ(left_alone.device.serial, "");
    EXPECT_EQ(left_alone.device.port, "");
    const ListingEntry shown = ReadListingAt(bus, 1, kDescriptionPrefix, true);
    EXPECT_FALSE(shown.supported);
    EXPECT_EQ(shown.device.serial, "FT99");
    EXPECT_EQ(shown.device.port, "1-2");

    const ListingEntry refused = ReadListingAt(bus, 2, kDescriptionPrefix, true);
    EXPECT_EQ(refused.described, DriverStatus::PermissionDenied);
    EXPECT_EQ(refused.device.description, "");
    EXPECT_FALSE(refused.supported);
    EXPECT_EQ(refused.device.port, "1-3");
    EXPECT_FALSE(ReadListingAt(bus, 2, kDescriptionPrefix).supported);
}

TEST_F(DiscoveryTest, NoDevice) {
    discovery.FindDevice();
    EXPECT_EQ(reports.log, (Lines{"FT_ListDevices = 0", "Устройство не найдено"}));
    EXPECT_EQ(view.serial, "------");
    EXPECT_EQ(view.device_version, "------");
    EXPECT_EQ(view.loader_version, "------");
    EXPECT_FALSE(view.write_enabled);
    EXPECT_EQ(view.message_line_cleared, 1);
}

TEST_F(DiscoveryTest, DeviceAnsweringEverythingIsShownAndEnabled) {
    sim::Device& d = Add();
    discovery.FindDevice();
    EXPECT_EQ(reports.log, (Lines{"found dev Mileframe", "Подключено новое устройство",
                                  "Серийный номер 1000001", "Версия прошивки PRMA-10.65;",
                                  "Версия загрузчика BOOT-1.4"}));
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_TRUE(reports.messages.empty());
    EXPECT_EQ(view.serial, "1000001");
    EXPECT_EQ(view.device_version, "PRMA-10.65;");
    EXPECT_EQ(view.loader_version, "BOOT-1.4");
    EXPECT_TRUE(view.write_enabled);
    EXPECT_EQ(discovery.found().loader_version.PartId, sim::kDefaultPartId);
    // The pass opens the device only to identify it and must leave the link closed, since an open
    // link is how a later pass recognises a write in progress.
    EXPECT_FALSE(link.IsOpen());
    // A full identification takes three requests: firmware version, loader version and part
    // number.
    EXPECT_EQ(d.Requests().size(), 3u);
    EXPECT_EQ(view.clicks, 0);
}

TEST_F(DiscoveryTest, UnreadableForLackOfPermissionGivesAHint) {
    DeviceConfig locked;
    locked.open_error = DriverStatus::PermissionDenied;
    Add(locked);
    discovery.FindDevice();
    // The open error also makes reading the description fail, so every one of the 20 attempts logs
    // the same line.
    EXPECT_EQ(Count("FT_ListDevices(0) failed with 7"), 20u);
    // The hint is the last line but one, between the failed attempts and the not-found line.
    EXPECT_EQ(reports.log[reports.log.size() - 2], PermissionHintLine());
    EXPECT_EQ(reports.log.back(), "Устройство не найдено");
}

// The command line passes over a device it may not read at once, and still finds the one behind
// it; the refusal is reported all the same.
TEST_F(DiscoveryTest, ARefusedIndexCanBePassedOverWithoutPauses) {
    DeviceConfig locked;
    locked.open_error = DriverStatus::PermissionDenied;
    Add(locked);
    DeviceConfig open;
    open.serial = "2";
    Add(open);
    const EnumerationResult result =
        EnumerateDevices(bus, clock, reports, kDescriptionPrefix, nullptr, true, RefusedIndex::PassOver);
    EXPECT_TRUE(result.permission_denied);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].serial, "2");
    EXPECT_EQ(Count("FT_ListDevices(0) failed with 7"), 1u);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(DiscoveryTest, DeviceTextsAreShownFromWindows1251) {
    DeviceConfig c;
    c.firmware_version = "PRMA-10.65\xE0";  // Cyrillic a in Windows-1251
    Add(c);
    discovery.FindDevice();
    // The last letter of the expected text is Cyrillic, not a Latin a; retyped in Latin it looks
    // the same but the comparison fails.
    EXPECT_EQ(view.device_version, "PRMA-10.65а");
    EXPECT_EQ(Count("Версия прошивки PRMA-10.65а"), 1u);
}

TEST_F(DiscoveryTest, DescriptionsThatAreNotExactlyThePrefixUseTheWholeBudget) {
    // The second description starts with the supported name and still does not count: the match is
    // on the whole text.
    for (const char* description : {"FT232R USB UART", "Mileframe2"}) {
        sim::SimBus local{clock};
        UsbLink local_link{local, clock};
        RecordingReports local_reports;
        Discovery local_discovery{local_link, clock, local_reports, view};
        local.AddDevice(Described(description));
        // The clock is shared by both rounds, so without this the second comparison would also
        // count the first round's twenty pauses.
        clock.sleeps.clear();
        local_discovery.FindDevice();
        // Twenty attempts with one line each, then the not-found line.
        EXPECT_EQ(local_reports.log.size(), 21u) << description;
        // The logged name is the one searched for, not the description read, so it appears for
        // these foreign devices too.
        EXPECT_EQ(std::count(local_reports.log.begin(), local_reports.log.end(), "found dev Mileframe"), 20);
        EXPECT_EQ(local_reports.log.back(), "Устройство не найдено");
        EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(20, 300)) << description;
        EXPECT_FALSE(view.write_enabled);
    }
}

TEST_F(DiscoveryTest, SupportedDeviceBehindAnotherIsFoundAndOpenedWhereItIsPlugged) {
    sim::Device& other = Add(Described("FT232R USB UART"));
    DeviceConfig supported;
    supported.serial = "042";
    sim::Device& d = Add(supported);
    discovery.FindDevice();
    // Twenty attempts go to the foreign device at the first index, and one is enough for the match
    // behind it.
    EXPECT_EQ(Count("found dev Mileframe"), 21u);
    EXPECT_EQ(Count("Подключено новое устройство"), 1u);
    // The serial number is shown as a parsed number, so the leading zero of "042" is gone.
    EXPECT_EQ(view.serial, "42");
    EXPECT_EQ(view.device_version, "PRMA-10.65;");
    EXPECT_TRUE(view.write_enabled);
    EXPECT_TRUE(other.Requests().empty());  // identification talked to the matched device
    EXPECT_EQ(d.Requests().size(), 3u);
    EXPECT_EQ(discovery.found().listed.port, "1-2");
}

TEST_F(DiscoveryTest, EnumerationOfEveryDeviceKeepsOneSerialNumberOnTwoPortsApart) {
    DeviceConfig twin;
    twin.serial = "5";
    Add(twin);
    Add(Described("Other"));
    Add(twin);
    DeviceConfig third;
    third.serial = "6";
    Add(third);
    const auto only_fives = [](const ListedDevice& d) { return d.serial == "5"; };
    // With the last argument true the search goes on past the first match, which is how both twins
    // come back.
    const EnumerationResult fives = EnumerateDevices(bus, clock, reports, kDescriptionPrefix, only_fives, true);
    ASSERT_EQ(fives.devices.size(), 2u);
    EXPECT_EQ(fives.devices[0].port, "1-1");
    EXPECT_EQ(fives.devices[1].port, "1-3");
    // Only the unsupported device cost pauses; the unwanted "6" was passed over at once.
    EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(20, 300));

    // Both are opened where they are plugged, not as the first device with that serial number.
    for (const ListedDevice& d : fives.devices) {
        UsbLink twin_link(bus, clock);
        EXPECT_TRUE(IdentifyListed(twin_link, clock, reports, d).Writable());
    }
    // Bus indexes follow the order of adding, so 0 and 2 are the twins. Opening by serial number
    // alone would send all six requests to one of them.
    EXPECT_EQ(bus.device(0).Requests().size(), 3u);
    EXPECT_EQ(bus.device(2).Requests().size(), 3u);
}

// The device is silent, so without the cancel it would be asked repeatedly and pauses would pile
// up. No requests and no recorded sleeps therefore show that the cancel took effect before any
// work.
TEST_F(DiscoveryTest, ACancelEndsEnumerationAndIdentificationAtOnce) {
    CancelToken token;
    CancellableClock cancellable(clock, token);
    DeviceConfig silent;
    silent.firmware_version.reset();
    silent.loader_start_reply.reset();
    Add(silent);
    token.Cancel();
    UsbLink cancelled_link(bus, cancellable);
    // The listed device is written by hand and names the default serial number and the first port,
    // as the bus would list the device added above.
    const FoundDevice found = IdentifyListed(cancelled_link, cancellable, reports, {0, "Mileframe", "1000001", "1-1"});
    EXPECT_EQ(found.identification, Identification::Cancelled);
    EXPECT_FALSE(cancelled_link.IsOpen());
    EXPECT_TRUE(bus.device(0).Requests().empty());
    Add(Described("Other"));
    EXPECT_TRUE(EnumerateDevices(bus, cancellable, reports, kDescriptionPrefix, nullptr, true).devices.empty());
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(DiscoveryTest, IndexAfterTheBudgetGetsAFewAttempts) {
    Add(Described("Other"));
    Add(Described("Other too"));
    discovery.FindDevice();
    // The first foreign device uses up the 20 attempts; the second still gets kAttemptsAfterBudget
    // of its own.
    EXPECT_EQ(Count("found dev Mileframe"), static_cast<std::size_t>(20 + kAttemptsAfterBudget));
}

TEST_F(DiscoveryTest, SerialNumberTextsAndDescriptionFailures) {
    DeviceConfig lettered;
    lettered.serial = "A12";
    // The first read of the description fails and is logged; the next attempt succeeds, so the
    // pass still finds the device.
    lettered.description_failures = 1;
    Add(lettered);
    discovery.FindDevice();
    EXPECT_EQ(reports.log.front(), "FT_ListDevices(0) failed with 4");
    EXPECT_EQ(Count("Серийный номер 0"), 1u);
    // "A12" does not start with a digit and parses to 0, which counts as no serial number: the
    // view keeps its dashes and writing stays disabled, although the version was read.
    EXPECT_EQ(view.serial, "------");
    EXPECT_EQ(view.device_version, "PRMA-10.65;");
    EXPECT_FALSE(view.write_enabled);
    // Leading blanks and zeros are skipped and parsing stops at the first non-digit. Empty text
    // gives 0, and a value too large for an int is held at its maximum.
    EXPECT_EQ(SerialNumberFromText(" 042x"), 42);
    EXPECT_EQ(SerialNumberFromText("-7"), -7);
    EXPECT_EQ(SerialNumberFromText(""), 0);
    EXPECT_EQ(SerialNumberFromText("99999999999"), 2147483647);
}

TEST_F(DiscoveryTest, AutoWriteClicksOneSecondLaterOnlyWithASerialNumber) {
    Add();
    discovery.auto_write = true;
    clock.sleeps.clear();
    discovery.FindDevice();
    EXPECT_EQ(view.clicks, 1);
    // The one-second pause is the last one recorded, so nothing else sleeps after it in this pass.
    EXPECT_EQ(clock.sleeps.back(), 1000u);

    sim::SimBus other_bus{clock};
    UsbLink other_link{other_bus, clock};
    Discovery other{other_link, clock, reports, view};
    DeviceConfig no_serial;
    no_serial.serial = "X";
    other_bus.AddDevice(no_serial);
    other.auto_write = true;
    other.FindDevice();
    // Both discovery objects share the view, so a count still at 1 means the second one did not
    // click.
    EXPECT_EQ(view.clicks, 1);
}

TEST_F(DiscoveryTest, UnplugDuringAWriteIsNoticed) {
    Add();
    discovery.FindDevice();
    // From here the open link stands for a running write; no write is actually started.
    ASSERT_TRUE(link.OpenDevice());  // a write holds the device open
    reports.log.clear();

    discovery.FindDevice();  // still there: nothing happens
    EXPECT_TRUE(reports.log.empty());
    EXPECT_TRUE(view.write_enabled);
    EXPECT_TRUE(link.IsOpen());

    bus.Unplug(0);
    discovery.FindDevice();
    EXPECT_EQ(reports.log, (Lines{"Устройство отключено"}));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(view.serial, "------");
    EXPECT_FALSE(view.write_enabled);
}

TEST_F(DiscoveryTest, BusyPassIsRefusedButClearsTheMessageLine) {
    Add();
    discovery.auto_write = true;
    // The click happens inside the running pass, so this call re-enters FindDevice before the
    // outer one has returned.
    view.on_click = [&] { discovery.FindDevice(); };
    discovery.FindDevice();
    EXPECT_EQ(reports.log.back(), "FindDevice busy");
    // One clearing comes from the outer pass and one from the refused inner pass.
    EXPECT_EQ(view.message_line_cleared, 2);
}

TEST_F(DiscoveryTest, BurstOfNotificationsGivesOnePass) {
    PassScheduler scheduler;
    int passes = 0;
    std::uint32_t now = 5000;
    for (int i = 0; i < 10; ++i, now += 100) {
        if (discovery.OnDeviceChange(7)) scheduler.Arm(now);
        if (scheduler.TakeDue(now)) ++passes;
    }
    EXPECT_EQ(reports.log, Lines(10, "Message 7 rised"));
    // The loop leaves `now` one step past the last notification: it ends at 6000, the last one
    // came at 5900. The pass is thus not due at 6399, due at 6400, and not due again at 6900
    // because taking it disarms the scheduler.
    const std::uint32_t last = now - 100;
    EXPECT_FALSE(scheduler.TakeDue(last + 499));
    EXPECT_TRUE(scheduler.TakeDue(last + 500));
    EXPECT_FALSE(scheduler.TakeDue(last + 1000));
    EXPECT_EQ(passes, 0);
    // Other messages are logged as well but ask for no pass.
    EXPECT_FALSE(discovery.OnDeviceChange(3));
    EXPECT_EQ(reports.log.back(), "Message 3 rised");
}

TEST_F(DiscoveryTest, SimulatedPlugAndUnplugRaiseNotifications) {
    int changes = 0;
    bus.SetDeviceChangeListener([&] { ++changes; });
    DeviceConfig later;
    later.plugged = false;
    Add(later);
    bus.Plug(0);
    bus.Unplug(0);
    // Plug and Unplug raise one notification each; adding the unplugged device raises none.
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace ff
