// The window's writes leave records too, and showing them changes nothing in the window.
#include <QTemporaryDir>
#include <algorithm>
#include <QTimer>
#include <QtTest>
#include <stdlib.h>

#include "app/main_form.h"
#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "records/sqlite_store.h"
#include "records/station.h"
#include "records/location.h"
#include "records/outcome_recorder.h"
#include "device/session.h"
#include "device/change_passes.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/fake_clock.h"
#include "support/qt_wait.h"

namespace ff {
namespace {

using testing_support::WaitUntil;

// A window on one simulated device, its records where `records` says.
struct Window {
    explicit Window(const std::string& records, sim::DeviceConfig device = {}) : bus(clock) {
        // Run as root, the window keeps its settings in the user's configuration folder.
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        // A constructor cannot use QVERIFY to end the test, so a location that does not resolve
        // stops the whole program with the reason.
        records::RecordsLocation location;
        std::string error;
        if (!records::ResolveRecordsLocation(records, location, error)) qFatal("%s", error.c_str());
        recorder = std::make_unique<records::OutcomeRecorder>(location, records::ThisStation("bench-window"));
        bus.AddDevice(std::move(device));
        form = std::make_unique<TMainForm>(
            FormServices{bus, clock, tones, BuiltinImage(), dir.path().toStdString(), recorder.get()},
            CommandLineOptions{});
        // Messages go into a list, so a test can compare them in order. The prefix keeps an error
        // apart from a plain notice with the same text.
        form->message_box = [this](const QString& text, bool is_error) {
            boxes.push_back((is_error ? "error: " : "info: ") + text.toStdString());
        };
    }
    // Shows the window with its log open and finds the device.
    bool Find() {
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get())) return false;
        form->btnHideLogClick();
        // Calls the timer's handler directly, so the search for a device happens now and not when
        // the timer next fires.
        form->FindDevTimerTimer();
        return true;
    }
    // Writes the found device; true once the write has ended and its record is dealt with.
    bool Write() {
        form->btnLoadClick();
        return Settle();
    }
    // The order matters: the record is handed over by the write, so the recorder is flushed only
    // once the write is gone. If the write does not end within 30 s or the flush fails, the rest
    // is skipped and the result is false.
    bool Settle() {
        return WaitUntil([this] { return form->WriteFirmware() == nullptr; }, 30000) && recorder->Flush(10000) &&
               WaitUntil([] { return true; }, 100);
    }
    bool Logged(const std::string& text) const {
        // Looks for a part of a line, so callers need not know what else the line carries.
        for (const auto& line : form->LogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse. The bus takes the clock, and the
    // form works with the bus, the clock, the tones and the recorder, so it must come after them
    // and go before them.
    QTemporaryDir dir;
    testing_support::FakeClock clock{1000, 1};
    sim::SimBus bus;
    testing_support::RecordingTones tones;
    std::unique_ptr<records::OutcomeRecorder> recorder;  // outlives the window
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

std::vector<records::WriteRecord> RecordsIn(const std::string& file) {
    std::string error;
    std::vector<records::WriteRecord> found;
    // Opened so that a missing file is not created: a test that finds no records then sees an
    // empty list and leaves nothing behind.
    auto store = records::SqliteStore::Open(file, records::SqliteStore::Mode::MustExist, error);
    if (!store) return found;
    // Two passes, because listings leave out the log lines: the first gathers the ids, the second
    // reads each whole record. The result keeps the listing's order, newest first.
    std::vector<std::string> ids;
    store->List({}, [&](const records::WriteRecord& r) { return ids.push_back(r.id), true; }, error);
    for (const auto& id : ids) {
        if (auto r = store->Find(id, error)) found.push_back(*r);
    }
    return found;
}

// A record as it would be compared between two runs: without what differs by nature (its id,
// its time, how long the run took, the log lines).
records::WriteRecord Comparable(records::WriteRecord r) {
    // Works on its own copy, so the records a test holds keep these fields.
    r.id.clear();
    r.time_ms = 0;
    r.duration_ms = 0;
    r.log.clear();
    return r;
}

// The command-line program's session, in this process, on a bench like the window's.
class Quiet final : public SessionEvents {};

}  // namespace

// Qt Test runs each private slot as a test of its own. Each makes its own folder and windows, so
// no slot depends on another having run first.
class WindowRecordTest : public QObject {
    Q_OBJECT

private slots:
    void aWriteLeavesOneRecord() {
        QTemporaryDir folder;
        const std::string file = folder.filePath("station.sqlite").toStdString();
        {
            // The window and its recorder are gone at the end of this block, before the file is
            // read below.
            Window w(file);
            QVERIFY(w.Find());
            QVERIFY(w.Write());
            QCOMPARE(w.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
        }
        const auto found = RecordsIn(file);
        QCOMPARE(found.size(), std::size_t{1});
        const auto& record = found[0];
        QCOMPARE(record.result, std::string("written"));
        QCOMPARE(record.stage, std::string("write"));
        QCOMPARE(record.station, std::string("bench-window"));
        QCOMPARE(record.serial, std::string("1000001"));
        QCOMPARE(record.port, std::string("1-1"));
        // The expected values are worked out from the built-in image itself, so replacing that
        // image does not break the test.
        const ImageVerdict image = ValidateImage(BuiltinImage());
        QCOMPARE(record.image_sha256, records::Sha256Hex(image.payload));
        QCOMPARE(record.image_length, std::uint64_t{image.payload.size()});
        const auto& log = record.log;
        QVERIFY(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("Начало прошивки.") != std::string::npos; }));
        QVERIFY2(std::none_of(log.begin(), log.end(),
                              [](const std::string& l) { return l.find("Подключено новое устройство") != std::string::npos; }),
                 "lines from before the write are not the write's");
    }

    // What the window cannot write is recorded too: a refused image, a device that would not
    // open, a write stopped by closing the window.
    void outcomesWithoutAWriteAreRecorded() {
        QTemporaryDir folder;
        const std::string file = folder.filePath("station.sqlite").toStdString();
        {
            // The device identifies itself with a different type in its version text, so the image
            // is refused for it. Write still returns true: it reports that the job ended and its
            // record was dealt with, not that anything was written.
            sim::DeviceConfig other_type;
            other_type.firmware_version = "OTHER-10.65;";
            Window refused(file, other_type);
            QVERIFY(refused.Find());
            QVERIFY(refused.Write());
        }
        {
            Window gone(file);
            QVERIFY(gone.Find());
            // The window still believes in the device it found, so the click starts a job that
            // fails at opening. The record then has the stage "open", not "check" or "write".
            gone.bus.Unplug(0);  // after identification, before the click
            QVERIFY(gone.Write());
            QCOMPARE(gone.boxes, std::vector<std::string>{"error: Не найдено поддерживаемых устройств"});
        }
        {
            Window closing(file);
            QVERIFY(closing.Find());
            closing.form->btnLoadClick();
            // The job waits for its first line to be shown; the window closes first.
            QVERIFY(closing.form->WriteFirmware() != nullptr);
            closing.form->close();
            // Closing only asks the job to stop, so the test still waits for its end. The form
            // object outlives its window being closed, which is why its log can be read
            // afterwards.
            QVERIFY(closing.Settle());
            QVERIFY(closing.Logged("Окно закрывается: запись прервана."));
        }
        std::vector<std::pair<std::string, std::string>> results;
        for (const auto& r : RecordsIn(file)) results.emplace_back(r.stage, r.result);
        // Sorted by stage and then result, so the comparison does not depend on the order in which
        // the three records are listed.
        std::sort(results.begin(), results.end());
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"check", "refused"}, {"open", "failed"}, {"write", "stopped"}};
        QCOMPARE(results, expected);
    }

    void aRecordThatCannotBeKeptIsReportedOnce() {
        QTemporaryDir folder;  // a folder where the file should be
        // The folder itself is given as the records file, so the location resolves but nothing can
        // be kept there.
        Window w(folder.path().toStdString());
        QVERIFY(w.Find());
        QVERIFY(w.Write());
        QVERIFY(w.Write());
        // Two writes give three boxes: both successes are told, but the failure to keep a record
        // only after the first. Neither write is held up by it.
        const std::vector<std::string> expected = {"info: Прошивка завершена успешно",
                                                   std::string("error: ") + TMainForm::kTextRecordsNotKept,
                                                   "info: Прошивка завершена успешно"};
        QCOMPARE(w.boxes, expected);
        QVERIFY(w.Logged("запись об этой прошивке не сохранена: "));
        QVERIFY(w.Logged("not a regular file"));
    }

    void offLeavesNoRecordAndNoLine() {
        QTemporaryDir folder;
        ::setenv("XDG_DATA_HOME", folder.path().toUtf8().constData(), 1);
        Window w("off");
        QVERIFY(w.Find());
        QVERIFY(w.Write());
        QVERIFY(!w.Logged("records"));
        QVERIFY(!w.Logged("record"));
        // The data folder was pointed at this empty one above, so records kept in the default
        // place despite "off" would show up here.
        QVERIFY(!QFileInfo::exists(folder.filePath("flashfeeder")));
    }

    // The window and the command-line program's session record the same outcome alike.
    void windowAndSessionRecordsAgree() {
        QTemporaryDir folder;
        const std::string file = folder.filePath("station.sqlite").toStdString();
        sim::DeviceConfig device;
        // One protected sector gives both records a list that is not empty, so the comparison at
        // the end covers that field too.
        device.protected_sectors = {5};
        {
            Window w(file, device);
            QVERIFY(w.Find());
            QVERIFY(w.Write());
        }
        {
            // The second run gets a clock and a bus of its own, set up with the same values and
            // the same device as the window's. With the same station name, what is left to differ
            // is what Comparable removes.
            testing_support::FakeClock clock{1000, 1};
            sim::SimBus bus(clock);
            bus.AddDevice(device);
            testing_support::RecordingTones tones;
            ChangePasses passes(bus, clock, [](const std::string&) {});
            Quiet events;
            ImageVerdict v = ValidateImage(BuiltinImage());
            const ImageToWrite image{"built-in image", v.version, v.date, v.payload};
            // Filled in by hand with the index, serial and port that the window finds by itself on
            // its bench. A difference here would end up in the record and fail the comparison.
            const ListedDevice listed{0, kDescriptionPrefix, "1000001", "1-1"};
            const SessionOutcome outcome =
                RunDeviceSession(bus, clock, tones, events, passes, listed, image, SessionOptions{});
            records::RecordsLocation location;
            std::string error;
            QVERIFY(records::ResolveRecordsLocation(file, location, error));
            records::OutcomeRecorder recorder(location, records::ThisStation("bench-window"));
            recorder.Submit(outcome, records::FactsOfImage(v.version, v.date, v.payload, v.checksum_stored), {});
            // The record must have reached the file before this block ends and the file is read.
            QVERIFY(recorder.Flush(10000));
        }
        const auto found = RecordsIn(file);
        QCOMPARE(found.size(), std::size_t{2});
        QCOMPARE(found[0].result, std::string("written"));
        QCOMPARE(found[0].protected_sectors, std::vector<int>{5});
        QVERIFY(Comparable(found[0]) == Comparable(found[1]));
    }
};

}  // namespace ff

// Supplies main for the test class. The generated file is included after it because the class,
// with its Q_OBJECT, is declared in a source file and not in a header.
QTEST_MAIN(ff::WindowRecordTest)
#include "window_record_test.moc"
