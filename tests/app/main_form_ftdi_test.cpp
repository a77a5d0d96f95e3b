// The real window writing through the ftdi backend and libftdi1 into an FTDI bridge emulated at
// the libusb boundary (docs/hardware.md), under Qt's offscreen platform. This program is linked
// with the emulated libusb.
// umockdev (glib) first: Qt's `signals` keyword would break glib's headers.
#include <umockdev.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <cstring>

#include "app/main_form.h"
#include "drivers/ftdi/ftdi_driver.h"
#include "image/firmware_image.h"
#include "link/clock.h"
#include "support/direct_host.h"
#include "support/qt_wait.h"
#include "tests/usb_emulation/usb_emulation.h"

namespace ff {

using testing_support::WaitUntil;

class MainFormFtdiTest : public QObject {
    Q_OBJECT

private slots:
    void writesThroughTheFtdiDriver() {
        QCOMPARE(ffemu_configure(R"({"scenario": {"devices": [{}]}, "bridges": [{"chip": "FT232R"}]})"), 0);
        // Two sectors' worth, so the write takes a fraction of a second in real time.
        std::vector<std::uint8_t> payload(8192);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const BuiltImage image = BuildImage("PRMA-10.65;", std::nullopt, payload);

        QTemporaryDir dir;
        FtdiDriver driver(3'000'000);  // the emulated line runs at the speed the backend sets
        testing_support::RecordingTones tones;
        std::vector<std::string> boxes;
        {
            qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
            TMainForm form(FormServices{driver, SystemClock(), tones, image.bytes, dir.path().toStdString()}, {});
            form.message_box = [&](const QString& text, bool is_error) {
                boxes.push_back((is_error ? "error: " : "info: ") + text.toStdString());
            };
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            form.FindDevTimerTimer();
            QCOMPARE(form.lblSerial->text(), QString("1000001"));
            QCOMPARE(form.lblLoaderVer->text(), QString("BOOT-1.4"));
            QVERIFY(form.btnLoad->isEnabled());
            form.btnLoadClick();
            QVERIFY(WaitUntil([&] { return form.WriteFirmware() == nullptr; }, 20000));
            QCOMPARE(boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
            QVERIFY(!form.link().IsOpen());
        }
        std::vector<std::uint8_t> flash(1 << 20);
        flash.resize(ffemu_flash(0, flash.data(), flash.size()));
        QVERIFY(flash.size() >= 0x4000 + payload.size());
        QVERIFY(std::equal(payload.begin(), payload.end(), flash.begin() + 0x4000));
        QCOMPARE(ffemu_kernel_driver_bound(0), 1);
        QCOMPARE(ffemu_claimed(0), 0);
        QCOMPARE(ffemu_latency_ms(0), kFtdiLatencyMs);
    }

    // Under umockdev-wrapper (a ctest entry of its own): the window finds a bridge plugged after
    // its start from the udev events of its arrival, and forgets it on its removal.
    void findsTheBridgeItsUeventsAnnounce() {
        const char* preload = std::getenv("LD_PRELOAD");
        if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
            QSKIP("runs under umockdev-wrapper");
        }
        UMockdevTestbed* testbed = umockdev_testbed_new();
        QCOMPARE(ffemu_configure(R"({"scenario": {"devices": [{"port": "1-4", "plugged": false}]}})"), 0);
        QTemporaryDir dir;
        FtdiDriver driver(3'000'000);  // the emulated line runs at the speed the backend sets
        testing_support::RecordingTones tones;
        const BuiltImage image = BuildImage("PRMA-10.65;", std::nullopt, std::vector<std::uint8_t>(4096, 0x5A));
        {
            qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
            TMainForm form(FormServices{driver, SystemClock(), tones, image.bytes, dir.path().toStdString()}, {});
            form.message_box = [](const QString&, bool) {};
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            QTest::qWait(800);  // the start-up pass finds nothing
            QCOMPARE(form.lblSerial->text(), QString("------"));

            ffemu_plug(0);
            gchar* device = umockdev_testbed_add_device(testbed, "usb", "1-4", nullptr, "idVendor", "0403",
                                                        "idProduct", "6001", nullptr, "DEVTYPE", "usb_device",
                                                        nullptr);
            umockdev_testbed_uevent(testbed, device, "bind");
            QVERIFY(WaitUntil([&] { return form.lblSerial->text() == "1000001"; }, 3000));

            ffemu_unplug(0);
            umockdev_testbed_uevent(testbed, device, "unbind");
            umockdev_testbed_remove_device(testbed, device);
            QVERIFY(WaitUntil([&] { return form.lblSerial->text() == "------"; }, 3000));
            g_free(device);
        }
        g_object_unref(testbed);
    }
};

}  // namespace ff

QTEST_MAIN(ff::MainFormFtdiTest)
#include "main_form_ftdi_test.moc"
