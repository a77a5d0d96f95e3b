/*
 * Checks how a driver name becomes a driver. CreateDriver takes a backend name, optionally
 * followed by a colon and an argument, and answers a driver or an error text; DriverSelection
 * decides which name to use. The simulated backend is told from the real one by casting to SimBus,
 * which also opens its devices to inspection.
 */
#include "drivers/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

namespace ff {
namespace {

using testing::HasSubstr;

TEST(DriverRegistry, KnowsTheRealAndTheSimulatedBackends) {
    EXPECT_EQ(DriverNames(), (std::vector<std::string>{"ftdi", "sim"}));
    CreatedDriver ftdi = CreateDriver("ftdi", SystemClock());
    ASSERT_TRUE(ftdi.driver) << ftdi.error;
    EXPECT_EQ(dynamic_cast<sim::SimBus*>(ftdi.driver.get()), nullptr);
    CreatedDriver sim = CreateDriver("sim", SystemClock());
    ASSERT_TRUE(sim.driver) << sim.error;
    auto* bus = dynamic_cast<sim::SimBus*>(sim.driver.get());
    ASSERT_NE(bus, nullptr);
    // Without a scenario argument the simulated bus comes up with one device.
    EXPECT_EQ(bus->DeviceCount(), 1u);
}

TEST(DriverRegistry, RefusesUnknownNamesAndBadArguments) {
    EXPECT_THAT(CreateDriver("usb", SystemClock()).error, HasSubstr("unknown driver \"usb\""));
    // The argument is checked while the driver is created, so a bad one shows up as error text
    // before any device is touched.
    EXPECT_THAT(CreateDriver("ftdi:fast", SystemClock()).error, HasSubstr("not a baud rate"));
    EXPECT_TRUE(CreateDriver("ftdi:115200", SystemClock()).driver);
    EXPECT_THAT(CreateDriver("sim:/no/such.json", SystemClock()).error,
                HasSubstr("cannot read scenario"));
}

// The simulated devices of a long session must not hold every request sent to them; a scenario
// that asks for the transcript still gets one.
TEST(DriverRegistry, SimulatedDevicesKeepATranscriptOnlyWhenTheScenarioAsksForOne) {
    const std::string dir = ::testing::TempDir();
    const auto transcript_kept = [&](const std::string& scenario_text) {
        const std::string path = dir + "/registry-scenario.json";
        // The stream is a temporary: it is closed, and the text flushed, at the end of this
        // statement, before CreateDriver reads the path.
        std::ofstream(path) << scenario_text;
        CreatedDriver sim = CreateDriver("sim:" + path, SystemClock());
        EXPECT_TRUE(sim.driver) << sim.error;
        // Leaves before the driver is dereferenced, since a failed EXPECT does not end the lambda.
        if (!sim.driver) return false;
        DriverHandle handle = kNoHandle;
        EXPECT_EQ(sim.driver->OpenByIndex(0, handle), DriverStatus::Ok);
        const std::vector<std::uint8_t> garbage(20, 0xAA);
        std::uint32_t written = 0;
        EXPECT_EQ(sim.driver->Write(handle, garbage, written), DriverStatus::Ok);
        EXPECT_EQ(sim.driver->Close(handle), DriverStatus::Ok);
        return !dynamic_cast<sim::SimBus&>(*sim.driver).device(0).transcript().empty();
    };
    EXPECT_FALSE(transcript_kept(R"({"devices": [{}]})"));
    EXPECT_TRUE(transcript_kept(R"({"devices": [{}], "transcript": ")" + dir + R"(/registry-transcript.txt"})"));
}

TEST(DriverRegistry, CommandLineBeatsEnvironmentBeatsDefault) {
    ::unsetenv(kDriverEnvironmentVariable);
    // The variable is cleared first so that a value inherited from the caller's shell cannot hide
    // the default.
    EXPECT_EQ(DriverSelection(std::nullopt), "ftdi");
    ::setenv(kDriverEnvironmentVariable, "sim", 1);
    EXPECT_EQ(DriverSelection(std::nullopt), "sim");
    EXPECT_EQ(DriverSelection(std::string("ftdi:9600")), "ftdi:9600");
    ::unsetenv(kDriverEnvironmentVariable);
}

TEST(FtdiBackend, NoDeviceAttachedIsZeroDevicesNotAnError) {
    if (std::getenv("FLASHFEEDER_HW_TEST") != nullptr) GTEST_SKIP() << "hardware attached";
    CreatedDriver ftdi = CreateDriver("ftdi", SystemClock());
    // Starts at a value the call should not leave behind, so the zero below must have been stored
    // by CountDevices.
    std::uint32_t count = 99;
    EXPECT_EQ(ftdi.driver->CountDevices(count), DriverStatus::Ok);
    EXPECT_EQ(count, 0u);
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(ftdi.driver->OpenByIndex(0, handle), DriverStatus::DeviceNotFound);
}

}  // namespace
}  // namespace ff
