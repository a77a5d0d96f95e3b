// The window's writes leave records too, and showing them changes nothing in the window.
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <stdlib.h>

#include "app/main_form.h"
#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "records/sqlite_store.h"
#include "records/station.h"
#include "records/write_recording.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/fake_clock.h"
#include "support/qt_wait.h"

namespace ff {
namespace {

using testing_support::WaitUntil;

// A window on one simulated device, its records where `records` says.
struct Window {
    explicit Window(const std::string& records) : bus(clock) {
        ::setenv(records::kRecordsVariable, records.c_str(), 1);
        ::setenv(records::kStationVariable, "bench-window", 1);
        // Run as root, the window keeps its settings in the user's configuration folder.
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        bus.AddDevice(sim::DeviceConfig{});
        form = std::make_unique<TMainForm>(FormServices{bus, clock, tones, BuiltinImage(), dir.path().toStdString()},
                                           CommandLineOptions{});
        form->message_box = [this](const QString& text, bool is_error) {
            boxes.push_back((is_error ? "error: " : "info: ") + text.toStdString());
        };
    }
    ~Window() {
        form.reset();
        ::unsetenv(records::kRecordsVariable);
        ::unsetenv(records::kStationVariable);
    }
    // Shows the window with its log open, finds the device and writes it.
    bool Write() {
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get())) return false;
        form->btnHideLogClick();
        form->FindDevTimerTimer();
        form->btnLoadClick();
        return WaitUntil([this] { return form->WriteFirmware() == nullptr; }, 30000);
    }
    bool Logged(const std::string& text) const {
        for (const auto& line : form->LogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    QTemporaryDir dir;
    testing_support::FakeClock clock{1000, 1};
    sim::SimBus bus;
    testing_support::RecordingTones tones;
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

}  // namespace

class WindowRecordTest : public QObject {
    Q_OBJECT

private slots:
    void aWriteLeavesOneRecord() {
        QTemporaryDir folder;
        const std::string file = folder.filePath("station.sqlite").toStdString();
        {
            Window w(file);
            QVERIFY(w.Write());
            QCOMPARE(w.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
        }
        std::string error;
        auto store = records::SqliteStore::Open(file, records::SqliteStore::Mode::MustExist, error);
        QVERIFY2(store, error.c_str());
        std::vector<records::WriteRecord> found;
        QVERIFY(store->List({}, [&](const records::WriteRecord& r) { return found.push_back(r), true; }, error));
        QCOMPARE(found.size(), std::size_t{1});
        const auto record = store->Find(found[0].id, error);
        QVERIFY(record);
        QCOMPARE(record->result, std::string("written"));
        QCOMPARE(record->station, std::string("bench-window"));
        QCOMPARE(record->serial, std::string("1000001"));
        QCOMPARE(record->port, std::string("1-1"));
        const ImageVerdict image = ValidateImage(BuiltinImage());
        QCOMPARE(record->image_sha256, records::Sha256Hex(image.payload));
        QCOMPARE(record->image_length, std::uint64_t{image.payload.size()});
        const auto& log = record->log;
        QVERIFY(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("Начало прошивки.") != std::string::npos; }));
        QVERIFY2(std::none_of(log.begin(), log.end(),
                              [](const std::string& l) { return l.find("Подключено новое устройство") != std::string::npos; }),
                 "lines from before the write are not the write's");
    }

    void aRecordThatCannotBeKeptIsToldInTheLogAlone() {
        QTemporaryDir folder;  // a folder where the file should be
        Window w(folder.path().toStdString());
        QVERIFY(w.Write());
        QCOMPARE(w.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
        QVERIFY(w.Logged("records cannot be kept"));
        QVERIFY(w.Logged("not a regular file"));
    }

    void offLeavesNoRecordAndNoLine() {
        QTemporaryDir folder;
        ::setenv("XDG_DATA_HOME", folder.path().toUtf8().constData(), 1);
        Window w("off");
        QVERIFY(w.Write());
        QVERIFY(!w.Logged("records"));
        QVERIFY(!QFileInfo::exists(folder.filePath("flashfeeder")));
    }
};

}  // namespace ff

QTEST_MAIN(ff::WindowRecordTest)
#include "window_record_test.moc"
