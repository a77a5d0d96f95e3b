// Runs against a real device only when FLASHFEEDER_HW_TEST=1 says one is attached.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drivers/ftdi/ftdi_driver.h"
#include "link/frames.h"
#include "link/usb_link.h"

namespace ff {
namespace {

TEST(FtdiHardware, IdentifiesTheAttachedDevice) {
    // The variable's presence alone decides, whatever its value, so even FLASHFEEDER_HW_TEST=0
    // runs the test.
    if (std::getenv("FLASHFEEDER_HW_TEST") == nullptr) {
        GTEST_SKIP() << "set FLASHFEEDER_HW_TEST=1 with a device attached";
    }
    FtdiDriver driver;
    std::uint32_t count = 0;
    // The device count and description are asked of the driver itself, before the link opens the
    // device, so a failure here points at enumeration and not at the protocol.
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    ASSERT_GT(count, 0u);
    std::string description;
    ASSERT_EQ(driver.Description(0, description), DriverStatus::Ok);
    EXPECT_EQ(description, "Mileframe");

    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice()) << StatusText(link.LastOpenStatus());
    const auto request = InformationRequest(cmdLoaderVersion);
    ASSERT_TRUE(link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size())));
    std::vector<std::uint8_t> reply(1024);
    const int n = link.ReceiveReply(reply.data(), 1024, kLoaderVersionTimeoutMs);
    // The received length goes along with the buffer, because the vector keeps its 1024 bytes
    // however short the reply was.
    EXPECT_TRUE(IsInformationReplyAccepted(reply, n));
    link.CloseDevice();
}

}  // namespace
}  // namespace ff
