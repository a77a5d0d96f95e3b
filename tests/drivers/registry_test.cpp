#include "drivers/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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
    EXPECT_EQ(bus->DeviceCount(), 1u);
}

TEST(DriverRegistry, RefusesUnknownNamesAndBadArguments) {
    EXPECT_THAT(CreateDriver("usb", SystemClock()).error, HasSubstr("unknown driver \"usb\""));
    EXPECT_THAT(CreateDriver("ftdi:fast", SystemClock()).error, HasSubstr("not a baud rate"));
    EXPECT_TRUE(CreateDriver("ftdi:115200", SystemClock()).driver);
    EXPECT_THAT(CreateDriver("sim:/no/such.json", SystemClock()).error,
                HasSubstr("cannot read scenario"));
}

TEST(DriverRegistry, CommandLineBeatsEnvironmentBeatsDefault) {
    ::unsetenv(kDriverEnvironmentVariable);
    EXPECT_EQ(DriverSelection(std::nullopt), "ftdi");
    ::setenv(kDriverEnvironmentVariable, "sim", 1);
    EXPECT_EQ(DriverSelection(std::nullopt), "sim");
    EXPECT_EQ(DriverSelection(std::string("ftdi:9600")), "ftdi:9600");
    ::unsetenv(kDriverEnvironmentVariable);
}

TEST(FtdiBackend, NoDeviceAttachedIsZeroDevicesNotAnError) {
    if (std::getenv("FLASHFEEDER_HW_TEST") != nullptr) GTEST_SKIP() << "hardware attached";
    CreatedDriver ftdi = CreateDriver("ftdi", SystemClock());
    std::uint32_t count = 99;
    EXPECT_EQ(ftdi.driver->CountDevices(count), DriverStatus::Ok);
    EXPECT_EQ(count, 0u);
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(ftdi.driver->OpenByIndex(0, handle), DriverStatus::DeviceNotFound);
}

}  // namespace
}  // namespace ff
