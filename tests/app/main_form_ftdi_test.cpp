// The real window writing through the ftdi backend and libftdi1 into an FTDI bridge emulated at
// the libusb boundary (docs/hardware.md), under Qt's offscreen platform. This program is linked
// with the emulated libusb.
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/main_form.h"
#include "drivers/ftdi/ftdi_driver.h"
#include "image/firmware_image.h"
#include "link/clock.h"
#include "support/direct_host.h"
#include "tests/usb_emulation/usb_emulation.h"

namespace ff {
namespace {

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (elapsed.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace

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
        FtdiDriver driver;
        testing_support::RecordingTones tones;
        std::vector<std::string> boxes;
        {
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
};

}  // namespace ff

QTEST_MAIN(ff::MainFormFtdiTest)
#include "main_form_ftdi_test.moc"
