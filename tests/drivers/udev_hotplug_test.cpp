// Hot-plug of an FTDI bridge as udev tells it: umockdev fakes sysfs and sends the uevents to the
// ftdi backend's udev monitor; the bridge itself is emulated at the libusb boundary. Run under
// umockdev-wrapper (ctest does); without it the test is skipped.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "device/discovery.h"
#include "image/firmware_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "drivers/ftdi/ftdi_driver.h"
#include "link/clock.h"
#include "tests/usb_emulation/usb_emulation.h"

namespace ff {
namespace {

using namespace std::chrono_literals;

class UdevHotplug : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("LD_PRELOAD") == nullptr || std::strstr(std::getenv("LD_PRELOAD"), "umockdev-preload") == nullptr) {
            GTEST_SKIP() << "run under umockdev-wrapper (ctest does)";
        }
        testbed_ = umockdev_testbed_new();
        ASSERT_EQ(ffemu_configure(R"({"scenario": {"devices": [{"port": "1-4", "plugged": false}]}})"), 0)
            << ffemu_last_error();
    }
    void TearDown() override {
        if (testbed_ != nullptr) g_object_unref(testbed_);
    }

    // Counts notifications; each one arms the discovery's pass scheduler, as the window and the
    // command line do. Answers how many passes ran within `window`.
    int PassesWithin(std::chrono::milliseconds window) {
        int passes = 0;
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, 10ms);
                if (pending_ > 0) {
                    scheduler_.Arm(SystemClock().TickMs());
                    pending_ = 0;
                }
                if (!scheduler_.TakeDue(SystemClock().TickMs())) continue;
            }
            ++passes;
            std::uint32_t count = 0;
            EXPECT_EQ(driver_.CountDevices(count), DriverStatus::Ok);
            last_count_ = count;
        }
        return passes;
    }

    void Listen() {
        const auto error = driver_.SetDeviceChangeListener([this] {
            std::lock_guard lock(mutex_);
            ++pending_;
            ++notifications_;
            changed_.notify_all();
        });
        ASSERT_FALSE(error.has_value()) << *error;
    }

    UMockdevTestbed* testbed_ = nullptr;
    FtdiDriver driver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int pending_ = 0;
    int notifications_ = 0;
    PassScheduler scheduler_;
    std::uint32_t last_count_ = 99;
};

TEST_F(UdevHotplug, APlugAndAnUnplugBurstEachLeadToOneDiscoveryPass) {
    Listen();
    // The bridge arrives: the USB device, its interface, and the kernel's serial driver binding.
    ffemu_plug(0);  // as libusb will see it
    gchar* device = umockdev_testbed_add_device(
        testbed_, "usb", "1-4", nullptr, "idVendor", "0403", "idProduct", "6001", "busnum", "1",
        "devnum", "5", nullptr, "DEVTYPE", "usb_device", "ID_VENDOR_ID", "0403", "ID_MODEL_ID", "6001",
        nullptr);
    ASSERT_NE(device, nullptr);
    gchar* interface = umockdev_testbed_add_device(testbed_, "usb", "1-4:1.0", device, "bInterfaceNumber",
                                                   "00", nullptr, "DEVTYPE", "usb_interface", nullptr);
    ASSERT_NE(interface, nullptr);
    // umockdev_testbed_add_device has sent the two "add" uevents; the kernel then binds drivers.
    umockdev_testbed_uevent(testbed_, interface, "bind");
    umockdev_testbed_uevent(testbed_, device, "bind");
    EXPECT_EQ(PassesWithin(1500ms), 1);
    EXPECT_EQ(last_count_, 1u);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(notifications_, 2);  // the device's add and bind; its interface's do not count
    }

    // Opening and closing the bridge unbinds and binds the serial driver on its interface: that
    // is the backend's own doing, not a change of devices, and starts no pass.
    umockdev_testbed_uevent(testbed_, interface, "unbind");
    umockdev_testbed_uevent(testbed_, interface, "bind");
    EXPECT_EQ(PassesWithin(800ms), 0);

    // And goes.
    ffemu_unplug(0);
    umockdev_testbed_uevent(testbed_, interface, "unbind");
    umockdev_testbed_uevent(testbed_, interface, "remove");
    umockdev_testbed_uevent(testbed_, device, "unbind");
    umockdev_testbed_uevent(testbed_, device, "remove");
    EXPECT_EQ(PassesWithin(1500ms), 1);
    EXPECT_EQ(last_count_, 0u);

    // Other uevents ("change") do not count; once the listener is gone nothing is called.
    umockdev_testbed_uevent(testbed_, device, "change");
    EXPECT_EQ(PassesWithin(800ms), 0);
    EXPECT_FALSE(driver_.SetDeviceChangeListener(nullptr).has_value());
    umockdev_testbed_uevent(testbed_, device, "add");
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(notifications_, 4);
    }
    g_free(interface);
    g_free(device);
}

// flashfeeder-cli flash --wait, started under umockdev with the bridge not yet plugged: the
// uevents of its arrival start the pass that finds and writes it.
class UdevCliWait : public testing_support::TempDirTest {};

TEST_F(UdevCliWait, FlashWaitWritesTheBridgeItsUeventsAnnounce) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
        GTEST_SKIP() << "run under umockdev-wrapper (ctest does)";
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();  // sets $UMOCKDEV_DIR for the program too
    const auto image = Write("small.eraw", BuildImage("PRMA-10.65;", std::nullopt,
                                                      std::vector<std::uint8_t>(4096, 0x5A)).bytes);
    const auto setup = dir_ / "usb-emulation.json";
    std::ofstream(setup) << R"({"scenario": {"devices": [{"port": "1-4"}]},
                               "bridges": [{"plug_after_ms": 1200}]})";
    testing_support::ProgramRun run;
    std::thread program([&] {
        run = testing_support::RunProgram(
            CLI_PROGRAM, {"--driver=ftdi", "flash", "--wait", image}, dir_, std::chrono::milliseconds(0),
            {"LD_LIBRARY_PATH=" USB_EMULATION_DIR, "FLASHFEEDER_USB_EMULATION=" + setup.string(),
             "FLASHFEEDER_FTDI_BAUD=3000000"});
    });
    std::this_thread::sleep_for(1500ms);  // the program waits; the bridge is on the bus now
    gchar* device = umockdev_testbed_add_device(testbed, "usb", "1-4", nullptr, "idVendor", "0403",
                                                "idProduct", "6001", nullptr, "DEVTYPE", "usb_device",
                                                nullptr);
    umockdev_testbed_uevent(testbed, device, "bind");
    program.join();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("waiting for a device"), std::string::npos) << run.out;
    // Driven by the uevents, not by the once-a-second fallback.
    EXPECT_EQ(run.out.find("once a second"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[1000001@1-4] Прошивка завершена успешно"), std::string::npos) << run.out;
    g_free(device);
    g_object_unref(testbed);
}

}  // namespace
}  // namespace ff
