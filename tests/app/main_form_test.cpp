// The real window, driven under Qt's offscreen platform against the simulated device.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QXmlStreamReader>
#include "link/text_catalog.h"
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "app/main_form.h"
#include "app/settings.h"
#include "app/window_language.h"
#include "device/access.h"
#include "image/builtin_image.h"
#include "image/demo_image.h"
#include "image/firmware_image.h"
#include "link/frames.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/guarded_fifo.h"
#include "support/fake_clock.h"
#include "support/qt_wait.h"

namespace ff {
namespace {

using testing_support::FakeClock;
using testing_support::RecordingTones;
using testing_support::WaitUntil;

// Binary mode keeps the bytes as stored, so the CR LF pairs of a saved log can be compared
// exactly. A file that cannot be opened reads as an empty string, and the caller's search for
// expected text then fails.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once a window manager has put its frame around the X window: the window then carries the
// frame's extents.
bool FramedByWindowManager(WId window) {
    // The window id is a number, so it needs no quoting in the shell. What xprop writes to its
    // error stream is dropped: a machine without xprop gives no line here and counts as not
    // framed.
    const std::string command = "xprop -id " + std::to_string(window) + " _NET_FRAME_EXTENTS 2>/dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return false;
    char line[256] = {};
    // One line is enough, as one property is asked for. xprop prints a property that is set as
    // "name(type) = values" and a missing one as "name:  not found.", so " = " tells them apart.
    // The answer is taken before pclose ends the stream.
    const bool framed = std::fgets(line, sizeof line, out) != nullptr && std::strstr(line, " = ") != nullptr;
    ::pclose(out);
    return framed;
}

// The tones the window plays, in order, each with what `moment` told when it began (how many
// requests the device had, say, or how long the log was).
struct ToneLog final : RecordingTones {
    void Beep(std::uint32_t hz, std::uint32_t ms) override {
        moments.push_back(moment ? moment() : 0);
        RecordingTones::Beep(hz, ms);
    }
    std::function<std::size_t()> moment;
    std::vector<std::size_t> moments;
};

// A window on a simulated bus, with time that runs only when code waits, and dialogs that record
// instead of waiting for a person.
struct Bench {
    // The default bench has one device with its default settings and the built-in image. The image
    // is passed as a span, which owns nothing: a test that brings its own bytes keeps them in a
    // local declared before the bench, so they outlive the window.
    explicit Bench(CommandLineOptions options = {}, std::vector<sim::DeviceConfig> devices = {sim::DeviceConfig{}},
                   std::span<const std::uint8_t> embedded = BuiltinImage())
        : bus(clock) {
        // Run as root, the window keeps its settings in the user's configuration folder.
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        // Devices go on the bus before the window exists, so even its first look at the bus finds
        // them. They are numbered in this order: device(0) is the first of the list.
        for (auto& d : devices) bus.AddDevice(d);
        form = std::make_unique<TMainForm>(
            FormServices{bus, clock, tones, embedded, dir.path().toStdString()}, options);
        // The prefix puts the kind of a report into the recorded string, so one comparison of
        // boxes checks kind, text, order and number of the reports. Nothing blocks here as a real
        // message box would.
        form->message_box = [this](const QString& text, bool is_error) {
            boxes.push_back((is_error ? "error: " : "info: ") + text.toStdString());
        };
    }
    // The window goes first, while the bus, clock, tones and boxes it works with are still there.
    // Left to member order, boxes, declared after form, would be destroyed before it, and a report
    // made while the window is closing down would write into a dead vector.
    ~Bench() { form.reset(); }

    // A failed QVERIFY in a helper returns from the helper alone. The test is marked as failed,
    // but its body runs on after the call; the same goes for the checks in ReachStage and
    // WriteAndMeetTheReports.
    void Show() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    // One discovery pass, as the timer's tick runs it.
    void Pass() { form->FindDevTimerTimer(); }
    // A key press where a person's would go: the focused control, else the window.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // Qt has no focus widget while none of the program's windows is active. The key then goes
        // to the window itself, so a test that means a certain control has to activate the window
        // and set the focus first.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : form.get(), key, modifiers);
    }
    // WriteFirmware() is null when no job exists, and that is so before a write as well as after
    // one. A test that must be sure a write took place therefore checks for a non-null job first,
    // or looks at the report it left.
    bool WaitForWrite(int timeout_ms = 20000) {
        return WaitUntil([this] { return form->WriteFirmware() == nullptr; }, timeout_ms);
    }
    // The file is read again at each call, so what a test sees is what the window has saved up to
    // then. The tests call this after close(), which is when the settings are written.
    std::string Settings() const { return ReadFile(form->SettingsFile()); }
    // Where the window will look for its settings file (it depends on who runs the tests).
    std::string IniPath() const { return SettingsPath(dir.path().toStdString()).string(); }

    QTemporaryDir dir;
    FakeClock clock{1000, 1};
    sim::SimBus bus;
    ToneLog tones;
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

// A window on a simulated bus in real time, for what a person meets while a pass waits.
struct RealTimeBench {
    explicit RealTimeBench(std::vector<sim::DeviceConfig> devices) : bus(SystemClock()) {
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        for (auto& d : devices) bus.AddDevice(d);
        form = std::make_unique<TMainForm>(
            FormServices{bus, SystemClock(), tones, BuiltinImage(), dir.path().toStdString()}, CommandLineOptions{});
        form->message_box = [this](const QString& text, bool) { boxes.push_back(text.toStdString()); };
    }
    ~RealTimeBench() { form.reset(); }
    std::size_t Logged(const std::string& text) const {
        const auto lines = form->LogLines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Where the first line holding `text` stands in the log; the log's length when none does.
    std::size_t FirstLine(const std::string& text) const {
        const auto lines = form->LogLines();
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                                            return l.find(text) != std::string::npos;
                                        }) - lines.begin());
    }

    QTemporaryDir dir;
    sim::SimBus bus;
    ToneLog tones;
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

// Every stage a write goes through, for the tests that close or destroy the window there.
enum WriteStage { kJustStarted, kMidWrite, kAfterTheLastLine, kAfterTheResult };
// The rows shared by the destroying and the closing test. The braces turn the enumerator into a
// plain int: Qt Test compares the type of the value with the type of the column, and an enum value
// would not match a column of int.
void StageData() {
    QTest::addColumn<int>("stage");
    QTest::newRow("just started") << int{kJustStarted};
    QTest::newRow("mid write") << int{kMidWrite};
    QTest::newRow("after the job's last line") << int{kAfterTheLastLine};
    QTest::newRow("after the result") << int{kAfterTheResult};
}
// Brings a fresh bench to the given point of a write. It opens the log before the write starts,
// because lines the worker sends while the log is closed are dropped and the wait for the closing
// line would then run into its timeout.
void ReachStage(Bench& b, int stage) {
    b.Show();
    b.form->btnHideLogClick();  // the worker's lines show where the job is
    b.Pass();
    b.form->btnLoadClick();
    QVERIFY(b.form->WriteFirmware() != nullptr);
    // A search within the line, not a comparison: the worker's lines carry a stamp in parentheses
    // before their text.
    auto logged = [&](const char* text) {
        for (const auto& line : b.form->LogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    // The stages are found by what the window shows, not by sleeping. Mid write means that the bar
    // has reached 20 of its 100, so some of the image is written and a good part is still to come.
    // The 20000 milliseconds are the limit of the wait, not its length.
    switch (stage) {
        case kJustStarted: break;  // the job waits for its first line to be shown
        case kMidWrite: QVERIFY(WaitUntil([&] { return b.form->ProgressBar->value() >= 20; }, 20000)); break;
        // The job's end-of-job call is on its way, or already served.
        case kAfterTheLastLine: QVERIFY(WaitUntil([&] { return logged("Прошивка завершена."); }, 20000)); break;
        case kAfterTheResult: QVERIFY(b.WaitForWrite()); break;
    }
}
// Compares the number of "opened" notes in the first device's transcript with the number of
// "closed" ones. The discovery pass counts as well as the write: two opened and one closed means
// that a handle was left behind. No opening at all also gives true.
bool EveryOpenClosed(Bench& b) {
    int opened = 0;
    int closed = 0;
    for (const auto& e : b.bus.device(0).transcript()) {
        opened += e.note == "opened";
        closed += e.note == "closed";
    }
    return opened == closed;
}


// The window's language for one test; Russian, the texts as written, again afterwards.
struct LanguageForTest {
    // Declare this before the Bench. The language is then in place when the window is built, and
    // the window is gone before Russian returns. The destructor also runs when a failed check
    // leaves the test early, so the next test starts with the texts as written.
    explicit LanguageForTest(WindowLanguage language) { loaded = InstallWindowLanguage(language); }
    ~LanguageForTest() { InstallWindowLanguage(WindowLanguage::Russian); }
    bool loaded;
};

// The range is the Unicode block Cyrillic, U+0400 to U+04FF. One such letter is enough: "Cектор",
// written with a Latin C (U+0043), is still found by its "е" (U+0435). An empty text has none.
bool HasCyrillic(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; });
}

// Every text the window shows: titles, captions, tool tips, the log, the file box's list.
QStringList ShownTexts(TMainForm& form) {
    QStringList texts{form.windowTitle()};
    // The search goes down through all levels and includes hidden children, so the captions of the
    // log's buttons are collected even while the log is closed. The window is not its own child,
    // which is why its title is taken separately above.
    QList<QWidget*> widgets = form.findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        texts << w->toolTip() << w->windowTitle() << w->accessibleName();
        if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
        if (auto* e = qobject_cast<QPlainTextEdit*>(w)) texts << e->toPlainText();
        // The text in the edit line need not be one of the list's entries, so both are taken.
        if (auto* c = qobject_cast<QComboBox*>(w)) {
            texts << c->currentText();
            for (int i = 0; i < c->count(); ++i) texts << c->itemText(i);
        }
    }
    return texts;
}

// One write on the simulated device with the log open, and the reports a technician meets on the
// way: a file that is no image, a refused image, a log that cannot be saved.
void WriteAndMeetTheReports(Bench& b) {
    // Leaves three reports in b.boxes, in this order: the success, the refused file, the log that
    // could not be saved. The language tests address them by index, so a step added here shifts
    // their numbers. The log stays open afterwards.
    b.Show();
    b.form->btnHideLogClick();
    b.Pass();
    b.form->btnLoadClick();
    QVERIFY(b.WaitForWrite());
    // The file exists but is empty, so opening it succeeds and the refusal comes from the check of
    // its content. The temporary QFile closes it again at the end of the next statement.
    const QString not_an_image = b.dir.filePath("not-an-image.eraw");
    QFile(not_an_image).open(QIODevice::WriteOnly);
    b.form->open_dialog = [&]() -> std::optional<QString> { return not_an_image; };
    b.form->btnFwOpenClick();
    // The folder does not exist, so the path cannot be created. The dialog is asked for only when
    // the log has lines, and the write above, made with the log open, has supplied them.
    b.form->save_dialog = [&]() -> std::optional<QString> { return b.dir.filePath("no/such/dir/log.txt"); };
    b.form->btnSaveLogClick();
}
}  // namespace

class MainFormTest : public QObject {
    Q_OBJECT

private slots:
    void compactLayoutInEmbeddedImageMode() {
        Bench b;
        b.Show();
        TMainForm& f = *b.form;
        QCOMPARE(f.windowTitle(), QString("Flash Feeder Studio"));
        QCOMPARE(f.width(), 554);
        QCOMPARE(f.height(), 156);
        // Equal minimum and maximum heights mean that the user cannot stretch the compact window;
        // opening the log lifts the limit.
        QCOMPARE(f.minimumHeight(), 156);
        QCOMPARE(f.maximumHeight(), 156);
        QCOMPARE(f.btnHideLog->text(), QString("Показать журнал"));
        QVERIFY(!f.btnClearLog->isVisible());
        QVERIFY(!f.btnSaveLog->isVisible());
        QVERIFY(!f.LogVisible);
        QVERIFY(!f.edFWFile->isVisible());
        QVERIFY(!f.btnFwOpen->isVisible());
        // No discovery pass has run yet, so there is no device to write to, even though the image
        // itself is valid.
        QVERIFY(!f.btnLoad->isEnabled());
        QVERIFY(!f.lblMessage->isVisible());
        QVERIFY(f.EmbeddedImageValid);
        QCOMPARE(f.lblFileVer->text(), QString("PRMA-10.65;"));
        QCOMPARE(f.lblFirmwDate->text(), QString("12.11.2014 10:13:23"));
        // The button ends at 465 + 81 = 546, and so does the progress bar at 8 + 538: both leave a
        // margin of 8 in the window's width of 554.
        QCOMPARE(f.btnLoad->geometry(), QRect(465, 34, 81, 25));
        QCOMPARE(f.ProgressBar->geometry(), QRect(8, 92, 538, 17));
        QCOMPARE(f.lblMessage->geometry(), QRect(8, 112, 536, 19));
        QCOMPARE(f.findChild<QLabel*>("Label1")->text(), QString("Серийный номер:"));
        // A font set in points reports a pixel size of -1, so this also checks that the size is
        // given in pixels and does not change with the screen's resolution.
        QCOMPARE(f.lblSerial->font().pixelSize(), 13);
        QVERIFY(f.lblSerial->font().bold());
        // The list that drops down is wider than the box itself, which is 334 pixels wide.
        QCOMPARE(f.edFWFile->view()->minimumWidth(), 500);
    }

    // The keys a technician uses on the write button: each one starts the write.
    void keysOnTheFocusedWriteButtonStartTheWrite_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // The main Enter key and the one on the keypad are different key codes in Qt, and the
        // latter comes with a modifier, so a handler that looks at one of them can miss the other.
        QTest::newRow("Enter") << int{Qt::Key_Return} << int{Qt::NoModifier};
        QTest::newRow("keypad Enter") << int{Qt::Key_Enter} << int{Qt::KeypadModifier};
        QTest::newRow("Space") << int{Qt::Key_Space} << int{Qt::NoModifier};
    }
    void keysOnTheFocusedWriteButtonStartTheWrite() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Bench b;
        b.Show();
        b.Pass();
        QVERIFY(b.form->btnLoad->isEnabled());
        b.form->activateWindow();
        // Without an active window there is no focus widget, and Key() would send the key to the
        // window instead of the button.
        QVERIFY(QTest::qWaitForWindowActive(b.form.get()));
        b.form->btnLoad->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), b.form->btnLoad);
        b.Key(static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
        // The write must have started within the key press. Without this check the wait below
        // would also succeed when the key did nothing, since there would be no job to wait for.
        QVERIFY(b.form->WriteFirmware() != nullptr);
        QVERIFY(b.WaitForWrite());
        QCOMPARE(b.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
    }

    // Tab walks the visible controls only: the log and its buttons join the walk while the log is
    // open, and Tab inside the log moves on instead of typing into it.
    void tabWalksOnlyTheVisibleControls() {
        CommandLineOptions options;
        options.ExternFirmware = true;  // the file box and its button are in the walk too
        Bench b(options);
        b.Show();
        b.Pass();
        b.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(b.form.get()));
        // Twelve presses are more than there are stops in the walk, so it wraps round and passes
        // each stop at least once, wherever the focus was at the start. The second and third walks
        // rely on this, as they begin where earlier steps left the focus.
        auto walk = [&b] {
            std::vector<QWidget*> seen;
            for (int i = 0; i < 12; ++i) {
                b.Key(Qt::Key_Tab, Qt::NoModifier);
                seen.push_back(QApplication::focusWidget());
            }
            return seen;
        };
        auto contains = [](const std::vector<QWidget*>& seen, QWidget* w) {
            return std::find(seen.begin(), seen.end(), w) != seen.end();
        };
        const auto compact = walk();
        for (QWidget* w : compact) {
            QVERIFY(w != nullptr);
            QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
        }
        QVERIFY(!contains(compact, b.form->logMemo));
        QVERIFY(!contains(compact, b.form->btnClearLog));
        QVERIFY(!contains(compact, b.form->btnSaveLog));
        QVERIFY(contains(compact, b.form->btnLoad));
        QVERIFY(contains(compact, b.form->btnHideLog));
        QVERIFY(contains(compact, b.form->btnFwOpen));

        b.form->btnHideLogClick();
        const auto open = walk();
        QVERIFY(contains(open, b.form->logMemo));
        QVERIFY(contains(open, b.form->btnClearLog));
        QVERIFY(contains(open, b.form->btnSaveLog));
        // A plain text edit takes Tab as input unless told otherwise, so a tab character in the
        // log would show that the walk got stuck there and typed.
        QVERIFY2(!b.form->logMemo->toPlainText().contains('\t'), qPrintable(b.form->logMemo->toPlainText()));

        // Closing the log while it has the focus hands the focus to a visible control.
        b.form->logMemo->setFocus(Qt::TabFocusReason);
        b.form->btnHideLogClick();
        QVERIFY(QApplication::focusWidget() != nullptr);
        QVERIFY(QApplication::focusWidget()->isVisible());
        // After the log is closed its memo must leave the walk again, not just lose the focus
        // once.
        QVERIFY(!contains(walk(), b.form->logMemo));
    }

    // The focused control wears a frame two pixels wide in the selection colour; the others none.
    void focusedControlHasAClearFrame() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        Bench b(options);
        b.Show();
        b.Pass();
        b.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(b.form.get()));
        // Renders the control and looks at the outer two pixels on all four sides: one pixel in
        // another colour is enough for false. For the 81 by 25 button at scale 1 the ring is x
        // below 2 or from 79, and y below 2 or from 23. At scale 2 the picture has twice the
        // pixels each way, so the ring is 4 wide.
        auto framed = [](QWidget* w) {
            const QImage image = w->grab().toImage();
            // The Active group is named explicitly, so the expected colour does not depend on the
            // state the control is in at this moment. Comparing by rgb() leaves transparency out.
            const QColor highlight = w->palette().color(QPalette::Active, QPalette::Highlight);
            const qreal scale = image.devicePixelRatio();
            const int ring = static_cast<int>(2 * scale);
            int off = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const bool on_ring = x < ring || y < ring || x >= image.width() - ring || y >= image.height() - ring;
                    if (on_ring && image.pixelColor(x, y).rgb() != highlight.rgb()) ++off;
                }
            }
            return off == 0;
        };
        for (QWidget* w : std::initializer_list<QWidget*>{b.form->btnLoad, b.form->btnHideLog, b.form->edFWFile}) {
            w->setFocus(Qt::TabFocusReason);
            // The focus may settle on a child of the control, such as the edit line inside the
            // file box. That counts too, and it is still the whole control that is rendered.
            QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == w || w->isAncestorOf(QApplication::focusWidget()); }));
            QVERIFY2(framed(w), qPrintable(w->objectName()));
            // One other button serves as the counter-check: the log button while the write button
            // has the focus, and the write button in the other two cases.
            QVERIFY2(!framed(w == b.form->btnLoad ? b.form->btnHideLog : b.form->btnLoad), qPrintable(w->objectName()));
        }
        // The frame is drawn inside the control: the design's places and sizes stay.
        QCOMPARE(b.form->btnLoad->geometry(), QRect(465, 34, 81, 25));
        QCOMPARE(b.form->edFWFile->geometry(), QRect(92, 36, 334, 21));
    }

    // A device or image text wider than its label ends in an ellipsis; the whole text, shown as
    // plain characters, is the tool tip. A text that fits is shown whole, without a tool tip.
    void longTextsAreElidedWithTheWholeTextInTheToolTip() {
        const std::string long_version = "PRMA-10.65;<b>night</b> build for the line 7 & co";
        const std::string long_date = "26.10.2010 15:51:35 <i>rebuilt</i> on the second shift";
        sim::DeviceConfig device;
        device.firmware_version = long_version;
        device.loader_version = "BOOT-1.4 loader of the <u>old</u> kind";
        const BuiltImage image = BuildImage("PRMA-10.65;", long_date, DemoPayload());
        QVERIFY2(!image.bytes.empty(), image.error.c_str());
        CommandLineOptions options;
        options.NoMessages = true;
        Bench b(options, {device}, image.bytes);
        b.Show();
        b.Pass();
        auto plain_tip = [](QLabel* l) {
            QTextDocument doc;
            doc.setHtml(l->toolTip());
            return doc.toPlainText();
        };
        struct Case {
            QLabel* label;
            QString whole;
            int right_limit;  // the next control's left edge, or the window's margin
            QString kept;     // a version's type and number stay whole
        };
        const std::vector<Case> cases = {
            {b.form->lblDevVer, QString::fromStdString(long_version), 554, "PRMA-10.65"},
            {b.form->lblLoaderVer, QString::fromStdString(device.loader_version), 554, "BOOT-1.4"},
            {b.form->lblFirmwDate, QString::fromStdString(long_date), 320, "26.10.2010"},
        };
        for (const Case& c : cases) {
            const QString name = c.label->objectName();
            QVERIFY2(c.label->text().endsWith(QChar(0x2026)), qPrintable(name + ": " + c.label->text()));
            QVERIFY2(c.label->text().startsWith(c.kept), qPrintable(name + ": " + c.label->text()));
            QVERIFY2(c.label->geometry().right() < c.right_limit, qPrintable(name));
            QVERIFY2(QFontMetrics(c.label->font()).horizontalAdvance(c.label->text()) <= c.label->width(), qPrintable(name));
            QCOMPARE(plain_tip(c.label), c.whole);
        }
        // Texts that fit: whole, and no tool tip.
        QCOMPARE(b.form->lblFileVer->text(), QString("PRMA-10.65;"));
        QVERIFY(b.form->lblFileVer->toolTip().isEmpty());

        // A short text after a long one takes the tool tip away again.
        b.bus.Unplug(0);
        b.Pass();
        QCOMPARE(b.form->lblDevVer->text(), QString("------"));
        QVERIFY(b.form->lblDevVer->toolTip().isEmpty());

        // A type too long for the room gives way at its front: the number is still read whole.
        sim::DeviceConfig long_type;
        long_type.firmware_version = "PRMANIGHTLYLINESEVEN-10.65;";
        b.bus.AddDevice(long_type);
        b.Pass();
        const QString shown = b.form->lblDevVer->text();
        QVERIFY2(shown.startsWith(QChar(0x2026)) && shown.endsWith("-10.65"), qPrintable(shown));
        QVERIFY(QFontMetrics(b.form->lblDevVer->font()).horizontalAdvance(shown) <= b.form->lblDevVer->width());
        QCOMPARE(plain_tip(b.form->lblDevVer), QString("PRMANIGHTLYLINESEVEN-10.65;"));
    }


    // With the log hidden the job's lines are not kept, the bar still fills, and the job's warning
    // of a block of only 0xFF bytes is still a box of its own, before the result's.
    void hiddenLogKeepsTheBarAndTheJobsWarning() {
        std::vector<std::uint8_t> payload(4096, 0x5A);
        const std::string version = "PRMA-10.66;";
        std::copy(version.begin(), version.end(), payload.begin());
        payload[version.size()] = 0;
        std::fill_n(payload.begin() + 512, 512, 0xFF);
        const auto image = BuildImage(version, std::nullopt, payload).bytes;
        Bench b({}, {sim::DeviceConfig{}}, image);
        b.Show();
        QVERIFY(!b.form->LogVisible);
        b.Pass();
        b.form->btnLoadClick();
        QVERIFY(b.WaitForWrite());
        QCOMPARE(b.boxes, (std::vector<std::string>{"error: Block contain only FF", "info: Прошивка завершена успешно"}));
        QCOMPARE(b.form->ProgressBar->value(), 100);
        QVERIFY(!b.form->LogLines().empty());  // discovery's lines are kept
        const std::regex stamped(R"(^\([0-9]{5,}\) .*)");
        for (const auto& line : b.form->LogLines()) QVERIFY2(!std::regex_match(line, stamped), line.c_str());
    }

    // Under an English locale every text of the window, its reports and its log lines is English.
    void englishWindowHasNoRussianLeft() {
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qunsetenv("LANGUAGE");
        LanguageForTest language(LanguageFromEnvironment());
        QVERIFY(language.loaded);
        Bench b;
        WriteAndMeetTheReports(b);
        TMainForm& f = *b.form;
        QCOMPARE(f.btnHideLog->text(), QString("Hide log"));
        QCOMPARE(f.btnLoad->text(), QString("Write"));
        QCOMPARE(f.Label1->text(), QString("Serial number:"));
        QCOMPARE(f.btnFwOpen->toolTip(), QString("Open a firmware file"));
        const auto lines = f.LogLines();
        auto logged = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        // Lines of discovery, of the worker (formats with their numbers) and of the window itself.
        QVERIFY(logged("Serial number 1000001"));
        QVERIFY(logged("Loader version BOOT-1.4"));
        QVERIFY(logged(") Sector 0 is read-only. Skipping."));
        QVERIFY(logged(") Erasing sector 4: OK"));
        QVERIFY(logged(") Writing finished."));
        QCOMPARE(b.boxes.size(), std::size_t{3});
        QCOMPARE(b.boxes[0], std::string("info: Firmware written successfully"));
        QCOMPARE(b.boxes[1], std::string("error: Invalid firmware file"));
        QVERIFY2(b.boxes[2].rfind("error: Could not save the log to the file ", 0) == 0, b.boxes[2].c_str());
        // The write worker's report of a block of 0xFF bytes, made in its own words.
        f.ReportError("Block contain only FF");
        QCOMPARE(b.boxes.back(), std::string("error: The block holds only FF bytes"));
        QStringList shown = ShownTexts(f);
        for (const std::string& box : b.boxes) shown << QString::fromStdString(box);
        for (const QString& text : shown) QVERIFY2(!HasCyrillic(text), qPrintable(text));

        // Closing during a write says so in English too.
        b.Pass();
        f.btnLoadClick();
        QVERIFY(f.WriteFirmware() != nullptr);
        f.close();
        QVERIFY(b.WaitForWrite());
        for (const QString& text : ShownTexts(f)) QVERIFY2(!HasCyrillic(text), qPrintable(text));
        QVERIFY(f.logMemo->toPlainText().contains("The window is closing: the write is interrupted."));
    }

    // Under a Russian or the C locale the texts are the Russian ones, byte for byte, also after
    // the English translation was in place.
    void russianAndCLocaleKeepTheTexts_data() {
        QTest::addColumn<QByteArray>("lang");
        QTest::newRow("ru_RU.UTF-8") << QByteArray("ru_RU.UTF-8");
        QTest::newRow("C") << QByteArray("C");
    }
    void russianAndCLocaleKeepTheTexts() {
        QFETCH(QByteArray, lang);
        LanguageForTest english(WindowLanguage::English);
        qputenv("LANG", lang);
        qputenv("LANGUAGE", "en");  // ignored by C; ru_RU with LANGUAGE=en would be English
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        if (lang != "C") qunsetenv("LANGUAGE");
        QVERIFY(InstallWindowLanguage(LanguageFromEnvironment()));
        Bench b;
        WriteAndMeetTheReports(b);
        TMainForm& f = *b.form;
        QCOMPARE(f.btnHideLog->text(), QString("Скрыть журнал"));
        QCOMPARE(f.btnLoad->text(), QString("Прошить"));
        QCOMPARE(f.Label1->text(), QString("Серийный номер:"));
        QCOMPARE(f.Label4->text(), QString("Версия загрузчика:"));
        QCOMPARE(f.Label5->text(), QString("Дата прошивки:"));
        QCOMPARE(f.btnClearLog->text(), QString("Очистить"));
        QCOMPARE(f.btnSaveLog->text(), QString("Сохранить в файл"));
        QCOMPARE(f.btnFwOpen->toolTip(), QString("Открыть файл прошивки"));
        const auto lines = f.LogLines();
        auto logged = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        QVERIFY(logged("Серийный номер 1000001"));
        QVERIFY(logged(") Cектор 0 только для чтения. Пропускаем."));  // with its Latin C
        QVERIFY(logged(") Стирание сектора 4: OK"));
        QCOMPARE(b.boxes.size(), std::size_t{3});
        QCOMPARE(b.boxes[0], std::string("info: Прошивка завершена успешно"));
        QCOMPARE(b.boxes[1], std::string("error: Не корректный файл прошивки"));
        QVERIFY2(b.boxes[2].rfind("error: Не удалось сохранить журнал в файл ", 0) == 0, b.boxes[2].c_str());
        f.ReportError("Block contain only FF");
        QCOMPARE(b.boxes.back(), std::string("error: Block contain only FF"));  // as the worker words it
        qunsetenv("LANG");
        qunsetenv("LANGUAGE");
    }

    // Qt's own dialogs and buttons speak the window's language: the save dialog's buttons and the
    // question before it replaces a file, the one guard against losing a saved log.
    void qtDialogsSpeakTheWindowsLanguage_data() {
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("C.UTF-8") << QByteArray("C.UTF-8")
                                 << QStringList{"&Сохранить", "Отмена", "journal.txt уже существует.\nЗаменить его?",
                                                "&Да", "&Нет"};
        QTest::newRow("ru_RU.UTF-8") << QByteArray("ru_RU.UTF-8")
                                     << QStringList{"&Сохранить", "Отмена",
                                                    "journal.txt уже существует.\nЗаменить его?", "&Да", "&Нет"};
        QTest::newRow("en_GB.UTF-8") << QByteArray("en_GB.UTF-8")
                                     << QStringList{"&Save", "Cancel",
                                                    "journal.txt already exists.\nDo you want to replace it?", "&Yes",
                                                    "&No"};
    }
    void qtDialogsSpeakTheWindowsLanguage() {
        QFETCH(QByteArray, lang);
        QFETCH(QStringList, texts);
        qputenv("LANG", lang);
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qunsetenv("LANGUAGE");
        struct Restore {
            ~Restore() {
                InstallQtLanguage(WindowLanguage::Russian);
                qunsetenv("LANG");
            }
        } restore;
        QVERIFY(InstallQtLanguage(LanguageFromEnvironment()));
        Bench b;
        b.Show();
        const QString existing = b.dir.filePath("journal.txt");
        {
            QFile file(existing);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("kept");
        }
        b.form->AddLog("line");
        // A person at the save dialog: reads its buttons, names the existing file, reads the
        // question, answers no, then cancels.
        QStringList seen;
        bool asked = false;
        int ticks = 0;
        QTimer person;
        person.setInterval(20);
        connect(&person, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (++ticks > 500) {  // something else came up: every dialog goes, and the texts tell
                if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
                return;
            }
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                seen << box->text() << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text();
                asked = true;
                box->button(QMessageBox::No)->click();
            } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                if (asked) {
                    dialog->reject();
                    return;
                }
                if (!seen.isEmpty()) return;  // the question is on its way
                auto* buttons = dialog->findChild<QDialogButtonBox*>();
                QVERIFY(buttons != nullptr);
                seen << buttons->button(QDialogButtonBox::Save)->text() << buttons->button(QDialogButtonBox::Cancel)->text();
                dialog->setDirectory(b.dir.path());
                auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(name != nullptr);
                name->setText("journal.txt");
                // The question runs its own loop inside accept: asked from the loop, not from here.
                QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
            }
        });
        person.start();
        b.form->btnSaveLogClick();
        person.stop();
        QCOMPARE(seen, texts);
        QCOMPARE(ReadFile(existing.toStdString()), std::string("kept"));
    }

    // The English translation is whole: every text in use has one, without Cyrillic, and a format
    // keeps the conversions its source hands to the formatter.
    void englishTranslationIsComplete() {
        QFile file(":/i18n/flashfeeder_en.ts");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        // Kept from one round of the loop to the next: in each message the source element comes
        // before its translation, so this holds the text the translation belongs to.
        QString source;
        int messages = 0;
        while (!xml.atEnd()) {
            xml.readNext();
            if (!xml.isStartElement()) continue;
            if (xml.name() == u"source") source = xml.readElementText();
            if (xml.name() != u"translation") continue;
            // The attribute is read before the text, because readElementText moves the reader on
            // to the end tag, which has no attributes.
            const QString type = xml.attributes().value(QStringLiteral("type")).toString();
            const QString translation = xml.readElementText();
            // Texts no longer in the sources are kept for their translation's sake, and unused.
            if (type == QStringLiteral("vanished") || type == QStringLiteral("obsolete")) continue;
            ++messages;
            // The translation tools mark an entry that still needs work with type "unfinished" and
            // drop the attribute when it is done, so an empty type stands for a finished one.
            const bool finished = type.isEmpty();
            QVERIFY2(finished && !translation.isEmpty(), qPrintable(source));
            QVERIFY2(!HasCyrillic(translation), qPrintable(translation));
            // A translation that lost, added or changed a conversion such as %d would make the
            // formatter read arguments that do not match it.
            QVERIFY2(SameConversions(source.toStdString(), translation.toStdString()), qPrintable(translation));
        }
        // atEnd() is also true after a parse error, so the loop above stops quietly at the first
        // broken tag. These two checks tell a file read to its end from one that was cut short or
        // held no messages.
        QVERIFY(!xml.hasError());
        QVERIFY(messages > 0);
    }

    void withoutAValidEmbeddedImageTheFileBoxStays() {
        // Three bytes cannot make up an image. The vector is declared before the bench because the
        // window gets a view of it, not a copy made by the bench.
        const std::vector<std::uint8_t> broken = {1, 2, 3};
        Bench b({}, {sim::DeviceConfig{}}, broken);
        b.Show();
        QVERIFY(!b.form->EmbeddedImageValid);
        QVERIFY(b.form->edFWFile->isVisible());
        QVERIFY(b.form->btnFwOpen->isVisible());
        QCOMPARE(b.form->lblFileVer->text(), QString("PRMA-9.13as"));  // the design text
    }

    void writeFromTheButtonToSuccess() {
        Bench b;
        b.Show();
        b.Pass();
        TMainForm& f = *b.form;
        QCOMPARE(f.lblSerial->text(), QString("1000001"));
        QCOMPARE(f.lblDevVer->text(), QString("PRMA-10.65;"));
        QCOMPARE(f.lblLoaderVer->text(), QString("BOOT-1.4"));
        QVERIFY(f.btnLoad->isEnabled());
        f.btnLoadClick();
        // The button is off from the click until the result, so a second click cannot start
        // another write beside the first.
        QVERIFY(!f.btnLoad->isEnabled());
        QVERIFY(b.WaitForWrite());
        QCOMPARE(b.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
        QVERIFY(f.btnLoad->isEnabled());
        QVERIFY(!f.link().IsOpen());
        QCOMPARE(f.ProgressBar->value(), 100);
        const auto& flash = b.bus.device(0).flash();
        // The compared range is 0x4C000, or 311296, bytes long and begins at 0x4000, where the
        // image belongs. Just the start of the payload is given to std::equal, so the payload must
        // be at least that long.
        QVERIFY(std::equal(flash.begin() + 0x4000, flash.begin() + 0x50000, DemoPayload().begin()));
        // The log was closed: the worker's lines were dropped.
        for (const auto& line : f.LogLines()) QVERIFY(line.find("Начало прошивки.") == std::string::npos);
    }

    void workerLinesReachAnOpenLogWithStamps() {
        Bench b;
        b.Show();
        // The log is opened before the write. This is the counterpart of the test above, where the
        // log stayed closed and the same line was dropped.
        b.form->btnHideLogClick();
        b.Pass();
        b.form->btnLoadClick();
        QVERIFY(b.WaitForWrite());
        const auto lines = b.form->LogLines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            // The stamp begins with "(0" at the very start of the line, and its closing
            // parenthesis stands right before the text, so this checks the place of the stamp
            // without depending on the time in it.
            return l.rfind("(0", 0) == 0 && l.find(") Начало прошивки.") != std::string::npos;
        }));
    }

    void failingResultsAreReported_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("report");
        QTest::newRow("blocked") << "blocked" << "error: Прибор заблокирован";
        QTest::newRow("refused") << "refused" << "error: Ошибка 140 при прошивке";
        QTest::newRow("unanswered") << "unanswered" << "error: Ошибка при прошивке";
    }
    void failingResultsAreReported() {
        QFETCH(QString, scenario);
        QFETCH(QString, report);
        sim::DeviceConfig device;
        sim::Fault fault;
        // Each row changes one thing in an otherwise healthy device. A status code given by the
        // device appears in the report, here 140. Silence has no code, so the report is the
        // general one without a number.
        if (scenario == "blocked") device.blocked = true;
        if (scenario == "refused") {
            fault.command = cmdWriteB;
            fault.action = sim::Fault::Action::Status;
            fault.status = 140;
            device.faults = {fault};
        }
        if (scenario == "unanswered") {
            fault.command = cmdEraseB;
            fault.action = sim::Fault::Action::NoAnswer;
            // The fault covers three erase commands, so repeating the command once or twice does
            // not get past it.
            fault.times = 3;
            device.faults = {fault};
        }
        Bench b({}, {device});
        b.Show();
        b.Pass();
        b.form->btnLoadClick();
        QVERIFY(b.WaitForWrite());
        QCOMPARE(b.boxes, std::vector<std::string>{report.toStdString()});
        QVERIFY(!b.form->link().IsOpen());
    }

    void unreadableExternalImageOpensNothing() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        Bench b(options);
        b.Show();
        b.Pass();
        QVERIFY(b.form->edFWFile->isVisible());
        b.form->edFWFile->setEditText(b.dir.filePath("gone.eraw"));
        // Counted after the pass, so the requests that identified the device are in the number
        // already. An equal count after the click shows that the write sent the device nothing at
        // all.
        const auto requests = b.bus.device(0).Requests().size();
        b.form->btnLoadClick();
        QCOMPARE(b.boxes, std::vector<std::string>{"error: Не корректный файл прошивки"});
        QVERIFY(!b.form->link().IsOpen());
        QVERIFY(b.form->WriteFirmware() == nullptr);
        QCOMPARE(b.bus.device(0).Requests().size(), requests);
        QVERIFY(b.form->btnLoad->isEnabled());
    }

    void deviceThatCannotBeOpened() {
        // With an external image the open button is shown, so both buttons are seen enabled.
        CommandLineOptions options;
        options.ExternFirmware = true;
        Bench b(options);
        const QString image = b.dir.filePath("image.eraw");
        {
            // The built-in image is copied to a file, so the image is valid and the failure below
            // can come from the device alone.
            const auto bytes = BuiltinImage();
            std::ofstream out(image.toStdString(), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        b.Show();
        b.Pass();
        b.form->edFWFile->setEditText(image);
        QVERIFY(b.form->btnFwOpen->isVisible());
        // Set after the pass: the device has to be found and identified first, or the write button
        // would not be enabled. The failure then meets the write's own opening of the device.
        b.bus.device(0).config().open_error = DriverStatus::IoError;
        b.form->btnLoadClick();
        QCOMPARE(b.boxes, std::vector<std::string>{"error: Не найдено поддерживаемых устройств"});
        QVERIFY(b.form->btnLoad->isEnabled());
        QVERIFY(b.form->btnFwOpen->isEnabled());
        QVERIFY(b.form->WriteFirmware() == nullptr);
    }

    void permissionIsExplainedInAReportOnce() {
        sim::DeviceConfig denied;
        denied.open_error = DriverStatus::PermissionDenied;
        Bench b({}, {denied});
        b.Show();
        b.Pass();
        // The second pass meets the same refusal. The hint is given once for it, so the list of
        // reports still holds one entry.
        b.Pass();
        QCOMPARE(b.boxes, std::vector<std::string>{"error: " + PermissionHintLine()});
        QVERIFY(PermissionHintLine().find("plugdev") != std::string::npos);
        // At a write, the report says why the device cannot be opened.
        Bench at_write;
        at_write.Show();
        at_write.Pass();
        // This device opens normally during the pass and refuses at the write. The report then has
        // two lines, the general one and the hint on permissions.
        at_write.bus.device(0).config().open_error = DriverStatus::PermissionDenied;
        at_write.form->btnLoadClick();
        QCOMPARE(at_write.boxes,
                 std::vector<std::string>{"error: Не найдено поддерживаемых устройств\n" + PermissionHintLine()});
    }

    void refusedImageIsReportedByTheRules() {
        sim::DeviceConfig old_loader;
        old_loader.loader_version = "BOOT-1.3";
        Bench b({}, {old_loader});
        b.Show();
        b.Pass();
        b.form->btnLoadClick();
        QCOMPARE(b.boxes, std::vector<std::string>{"error: Прибор не совместим с данной версией прошивки"});
        // The version check comes before the device is opened for writing, so a refused image
        // leaves no open link behind.
        QVERIFY(!b.form->link().IsOpen());
    }

    void autowriteWithNomessagesUsesNoDialog() {
        CommandLineOptions options;
        options.AutoWrite = true;
        options.NoMessages = true;
        Bench b(options);
        b.Show();
        b.Pass();  // identifies, waits a second, clicks the write button
        // The job has started inside the pass; it waits for its first line to be shown.
        QVERIFY(b.form->WriteFirmware() != nullptr);
        QVERIFY(b.WaitForWrite());
        // Polled rather than checked once, so the message line has time to appear through the
        // event loop after the job is gone.
        QTRY_VERIFY(b.form->lblMessage->isVisible());
        QVERIFY(b.boxes.empty());
        QCOMPARE(b.form->lblMessage->text(), QString("Прошивка завершена успешно"));
        QCOMPARE(b.form->lblMessage->palette().color(QPalette::WindowText), QColor(0, 128, 0));
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> tones = {{500, 50}, {1000, 50}, {1500, 50}};
        // The whole list is compared, so a missing, extra or misplaced tone fails the test as well
        // as a wrong number.
        QCOMPARE(b.tones.beeps, tones);
        // The next pass clears the message line.
        b.Pass();
        QVERIFY(!b.form->lblMessage->isVisible());
        QVERIFY(b.form->lblMessage->text().isEmpty());
    }

    void unattendedErrorIsRed() {
        CommandLineOptions options;
        options.NoMessages = true;
        Bench b(options);
        b.Show();
        // Reports can be made without any device or write. With NoMessages set they go to the
        // message line, and a later report replaces the text of the earlier one.
        b.form->ReportError("Ошибка");
        QVERIFY(b.form->lblMessage->isVisible());
        QCOMPARE(b.form->lblMessage->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        b.form->ReportMessage("Готово", false);
        QCOMPARE(b.form->lblMessage->text(), QString("Готово"));
        QVERIFY(b.boxes.empty());
    }

    void unplugDuringAWrite() {
        sim::DeviceConfig device;
        sim::Fault unplug;
        unplug.command = cmdWriteB;
        // The fortieth write command pulls the device out, so the image is partly written by then
        // and the job has to end with an error, not with a refusal at the start.
        unplug.nth = 40;
        unplug.action = sim::Fault::Action::Unplug;
        device.faults = {unplug};
        Bench b({}, {device});
        b.Show();
        b.Pass();
        b.form->btnLoadClick();
        // The unplug notification re-arms the timer; its pass finds the device gone.
        QVERIFY(b.WaitForWrite());
        QCOMPARE(b.boxes, std::vector<std::string>{"error: Ошибка при прошивке"});
        QTRY_VERIFY_WITH_TIMEOUT(b.form->lblSerial->text() == "------", 3000);
        const auto lines = b.form->LogLines();
        // Compared as a whole line: the window's own lines have no stamp. They are kept while the
        // log is closed, unlike the worker's lines.
        QVERIFY(std::find(lines.begin(), lines.end(), "Message 7 rised") != lines.end());
        QVERIFY(!b.form->link().IsOpen());
        QVERIFY(!b.form->btnLoad->isEnabled());
    }

    // The newest line is in sight from its start, also after a line far wider than the view:
    // with the panel open during a write, and when the panel is opened after lines came while it
    // was closed.
    void logShowsItsNewestLine() {
        Bench b;
        b.Show();
        QPlainTextEdit* log = b.form->logMemo;
        const std::string wide = "Неизвестный ответ прибора: " + std::string(1000 - 27, 'x');
        auto newest_in_sight = [&] {
            const QRect start = log->cursorRect(QTextCursor(log->document()->lastBlock()));
            return log->viewport()->rect().contains(start) && log->horizontalScrollBar()->value() == 0;
        };
        b.form->AddLog(wide);
        for (int i = 0; i < 40; ++i) b.form->AddLog("line " + std::to_string(i));
        b.form->btnHideLogClick();
        QVERIFY(newest_in_sight());

        b.form->AddLog(wide);
        b.Pass();
        b.form->btnLoadClick();
        QVERIFY(b.form->WriteFirmware() != nullptr);
        int seen = 0;
        QVERIFY(WaitUntil([&] {
            if (b.form->WriteFirmware() == nullptr) return true;
            if (log->document()->lastBlock().text().startsWith('(')) {  // a line of the write
                ++seen;
                if (!newest_in_sight()) return true;
            }
            return false;
        }, 20000));
        QVERIFY(seen > 0);
        QVERIFY(newest_in_sight());
        // The lines still read one to a line, as they are saved.
        const auto lines = b.form->LogLines();
        QCOMPARE(std::count(lines.begin(), lines.end(), wide), std::ptrdiff_t{2});
    }

    void logToggleTwiceKeepsTheLog() {
        Bench b;
        b.Show();
        TMainForm& f = *b.form;
        f.AddLog("first");
        // An empty line is not added, as the comparison with the single entry "first" shows
        // further down.
        f.AddLog("");
        f.btnHideLogClick();
        QCOMPARE(f.height(), 331);
        QCOMPARE(f.minimumHeight(), 181);
        // QWIDGETSIZE_MAX is Qt's value for no limit, so with the log open the window can be
        // stretched as far as the user likes.
        QCOMPARE(f.maximumHeight(), QWIDGETSIZE_MAX);
        QCOMPARE(f.btnHideLog->text(), QString("Скрыть журнал"));
        QVERIFY(f.btnClearLog->isVisible());
        QVERIFY(f.LogVisible);
        // The memo fills what is left: 331 - 36 - 162 = 133 pixels, from 162 down to 295. The
        // buttons below start at 331 - 28 = 303, which leaves a gap of 8.
        QCOMPARE(f.logMemo->geometry(), QRect(8, 162, 538, 331 - 36 - 162));
        QCOMPARE(f.btnSaveLog->geometry().top(), 331 - 28);
        f.btnHideLogClick();
        QCOMPARE(f.height(), 156);
        QCOMPARE(f.maximumHeight(), 156);
        QVERIFY(!f.LogVisible);
        QCOMPARE(f.LogLines(), std::vector<std::string>{"first"});
        f.btnClearLogClick();
        QVERIFY(f.LogLines().empty());
    }

    void savedLogIsCp1251WithCrLf() {
        Bench b;
        b.Show();
        const std::string path = b.dir.filePath("log.txt").toStdString();
        b.form->save_dialog = [&]() -> std::optional<QString> { return QString::fromStdString(path); };
        int dialogs = 0;
        // The first function is copied out before save_dialog is replaced by one that counts. The
        // copy is captured by value, so the new function does not end up calling itself.
        auto dialog = b.form->save_dialog;
        b.form->save_dialog = [&, dialog] {
            ++dialogs;
            return dialog();
        };
        b.form->btnSaveLogClick();  // empty log: no dialog
        QCOMPARE(dialogs, 0);
        b.form->AddLog("a");
        b.form->AddLog("b");
        b.form->AddLog("Прибор");
        b.form->btnSaveLogClick();
        QCOMPARE(dialogs, 1);
        // In code page 1251 the word is six bytes, one for each letter, where UTF-8 would take
        // twelve. The last line ends in CR LF as well.
        QCOMPARE(ReadFile(path), std::string("a\r\nb\r\n\xCF\xF0\xE8\xE1\xEE\xF0\r\n"));

        b.form->save_dialog = [&]() -> std::optional<QString> { return b.dir.filePath("no/such/dir/log.txt"); };
        b.form->btnSaveLogClick();
        QCOMPARE(b.boxes.size(), std::size_t{1});
        // The report has to name the file, so that the user knows which save failed.
        QVERIFY(b.boxes[0].find("no/such/dir/log.txt") != std::string::npos);
    }

    void recentFileList() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        Bench b(options);
        const std::string image = b.dir.filePath("New.eraw").toStdString();
        {
            const auto bytes = BuildImage("PRMA-10.70", "01.01.2020 00:00:00", std::vector<std::uint8_t>(10, 1)).bytes;
            std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
        }
        b.Show();
        QComboBox& box = *b.form->edFWFile;
        box.addItem("/a.eraw");
        // The dialog function captures this variable by reference, so assigning a new path below
        // is enough to change what the next click opens.
        QString chosen = QString::fromStdString(image);
        b.form->open_dialog = [&]() -> std::optional<QString> { return chosen; };
        b.form->btnFwOpenClick();
        QCOMPARE(box.currentText(), chosen);
        QCOMPARE(box.itemText(0), chosen);
        // The new file went in at index 0 and pushed the entry added by hand to index 1.
        QCOMPARE(box.count(), 2);
        QCOMPARE(b.form->lblFileVer->text(), QString("PRMA-10.70"));
        b.form->btnFwOpenClick();  // already listed: the list keeps its order
        QCOMPARE(box.count(), 2);
        QCOMPARE(box.itemText(1), QString("/a.eraw"));

        chosen = b.dir.filePath("new.eraw");  // differs in letter case only
        // Both names have to exist side by side, so this step needs a file system that
        // distinguishes letter case. The list must treat them as two files as well.
        std::filesystem::copy_file(image, chosen.toStdString());
        b.form->btnFwOpenClick();
        QCOMPARE(box.count(), 3);
        QCOMPARE(box.itemText(0), chosen);

        chosen = b.dir.filePath("junk.eraw");
        std::ofstream(chosen.toStdString()) << "junk";
        const QString before = box.currentText();
        b.form->btnFwOpenClick();
        QCOMPARE(b.boxes, std::vector<std::string>{"error: Не корректный файл прошивки"});
        // A refused file leaves everything as it was: the text in the box, the list and the
        // version label still belong to the last good image.
        QCOMPARE(box.currentText(), before);
        QCOMPARE(box.count(), 3);
        QCOMPARE(b.form->lblFileVer->text(), QString("PRMA-10.70"));
    }

    // The image labels show the image a write will use as soon as the window is shown: an image
    // file named on the command line, or remembered with externfirmware or without a built-in
    // image. One that cannot be read leaves the labels as they were; in the built-in image's
    // mode a remembered file is not even read.
    void labelsShowTheImageNamedAtStart_data() {
        QTest::addColumn<bool>("extern_firmware");
        QTest::addColumn<bool>("on_command_line");
        QTest::addColumn<bool>("builtin_valid");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("shown");
        QTest::newRow("named on the command line") << true << true << true << true << true;
        QTest::newRow("remembered, externfirmware") << true << false << true << true << true;
        QTest::newRow("remembered, no built-in image") << false << false << false << true << true;
        QTest::newRow("remembered, built-in image mode") << false << false << true << true << false;
        QTest::newRow("named but no image") << true << true << true << false << false;
    }
    void labelsShowTheImageNamedAtStart() {
        QFETCH(bool, extern_firmware);
        QFETCH(bool, on_command_line);
        QFETCH(bool, builtin_valid);
        QFETCH(bool, readable);
        QFETCH(bool, shown);
        QTemporaryDir images;
        const std::string path = images.filePath("named.eraw").toStdString();
        {
            const BuiltImage image = BuildImage("PRMA-11.25;", "01.02.2020 10:00:00", DemoPayload());
            QVERIFY2(!image.bytes.empty(), image.error.c_str());
            std::ofstream out(path, std::ios::binary);
            if (readable) {
                out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
            } else {
                out << "not an image";
            }
        }
        CommandLineOptions options;
        options.ExternFirmware = extern_firmware;
        if (on_command_line) options.image_path = path;
        const std::vector<std::uint8_t> broken = {1, 2, 3};
        Bench b(options, {sim::DeviceConfig{}}, builtin_valid ? BuiltinImage() : std::span<const std::uint8_t>(broken));
        const QString version_before = b.form->lblFileVer->text();
        const QString date_before = b.form->lblFirmwDate->text();
        if (!on_command_line) std::ofstream(b.IniPath()) << "[COMMON]\nLastFile=" << path << "\n";
        b.Show();
        QCOMPARE(b.form->edFWFile->currentText().toStdString(), path);
        if (shown) {
            QCOMPARE(b.form->lblFileVer->text(), QString("PRMA-11.25;"));
            QCOMPARE(b.form->lblFirmwDate->text(), QString("01.02.2020 10:00:00"));
        } else {
            QCOMPARE(b.form->lblFileVer->text(), version_before);
            QCOMPARE(b.form->lblFirmwDate->text(), date_before);
        }
        QVERIFY(b.boxes.empty());  // nothing is reported at start
        if (!readable) {
            // The write reports the file as it always did.
            b.Pass();
            b.form->btnLoadClick();
            QCOMPARE(b.boxes, std::vector<std::string>{"error: Не корректный файл прошивки"});
        }
    }

    void settingsFirstRunAndCommandLineImage() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        options.image_path = "/images/cmd.eraw";
        Bench b(options);
        {
            // The settings are written after the window is built and before it is shown, and they
            // still take effect: the window reads them on its first showing. The other settings
            // tests use the same order.
            std::ofstream(b.IniPath())
                << "[COMMON]\nLastFile=/images/last.eraw\n[FILES]\n0=A\n1=\n2=B\n3=A\n";
        }
        b.Show();
        QComboBox& box = *b.form->edFWFile;
        QCOMPARE(box.currentText(), QString("/images/cmd.eraw"));  // LastFile not used
        QCOMPARE(box.count(), 3);                                   // A, B, A: no duplicate check
        QCOMPARE(box.itemText(1), QString("B"));
        b.form->move(30, 20);
        b.form->close();
        const std::string ini = b.Settings();
        QVERIFY(ini.find("LastFile=/images/cmd.eraw") != std::string::npos);
        // The empty entry 1 was skipped on reading, which left A, B, A in the list. Saving numbers
        // these 0 to 2 without the gap, while key 3 is not touched and keeps the A it had in the
        // file.
        QVERIFY(ini.find("0=A\n1=B\n2=A\n3=A") != std::string::npos);
    }

    void settingsUnchangedPositionIsNotRewritten() {
        Bench b;
        {
            std::ofstream(b.IniPath()) << "[COMMON]\nMainForm=40,50\n";
        }
        b.Show();
        QCOMPARE(b.form->SavedTop, 40);
        QCOMPARE(b.form->SavedLeft, 50);
        // The file stores the top first and then the left, while a point takes x first: "40,50" is
        // the point (50, 40).
        QCOMPARE(b.form->geometry().topLeft(), QPoint(50, 40));
        b.form->close();
        QVERIFY(b.Settings().find("MainForm=40,50") != std::string::npos);
        // The key is written even though no file was chosen in this run.
        QVERIFY(b.Settings().find("LastFile=") != std::string::npos);
    }

    // Under a window manager the window gets a frame; the place restored and the place saved must
    // be the same point, or the stored position drifts by the frame on every start.
    void unmovedWindowKeepsItsStoredPosition() {
        for (int start = 0; start < 3; ++start) {
            Bench b;
            {
                std::ofstream(b.IniPath()) << "[COMMON]\nMainForm=100,200\n";
            }
            b.Show();
            // A window manager frames and places the window after it is first shown; the X server
            // says when (Qt's own idea of the frame may lag behind).
            if (QGuiApplication::platformName() == "xcb") {
                // Checking earlier would look at the window before the frame has moved it, and the
                // test could pass without meeting the case it is for.
                QVERIFY(QTest::qWaitFor([&] { return FramedByWindowManager(b.form->winId()); }, 15000));
            }
            QCOMPARE(b.form->geometry().topLeft(), QPoint(200, 100));
            b.form->close();
            // The line break belongs to the search: without it "100,200" would also be found in
            // "100,2001".
            QVERIFY2(b.Settings().find("MainForm=100,200\n") != std::string::npos, b.Settings().c_str());
        }
    }

    void settingsSingleNumberDoesNotMove() {
        Bench b;
        {
            std::ofstream(b.IniPath()) << "[COMMON]\nMainForm=70\n";
        }
        b.form->move(5, 6);
        b.Show();
        // A missing second number counts as 0. The position is not applied then, so the window
        // stays where move() put it and does not jump to the left edge.
        QCOMPARE(b.form->SavedTop, 70);
        QCOMPARE(b.form->SavedLeft, 0);
        QCOMPARE(b.form->pos(), QPoint(5, 6));
        // Saved as the corner of the window's inside, the point a stored position restores.
        const QPoint inside = b.form->geometry().topLeft();
        b.form->close();
        // The place on the screen is saved, not the 70 read from the file, and y comes first. A
        // window without a frame at (5, 6) gives "MainForm=6,5".
        const std::string saved = "MainForm=" + std::to_string(inside.y()) + "," + std::to_string(inside.x()) + "\n";
        QVERIFY2(b.Settings().find(saved) != std::string::npos, b.Settings().c_str());
    }

    // Texts from a device, an image or a report are shown as they are: markup in them is text.
    void outsideTextsAreShownAsPlainText() {
        sim::DeviceConfig device;
        device.firmware_version = "PRMA-10.65<s>struck</s><font size=1>x</font>";
        device.loader_version = "BOOT-1.4<b>bold</b>";
        CommandLineOptions options;
        options.NoMessages = true;
        Bench b(options, {device});
        b.Show();
        b.Pass();
        b.form->ReportError("<h1>big</h1>");
        for (QLabel* label : {b.form->lblDevVer, b.form->lblLoaderVer, b.form->lblMessage}) {
            // A second label with the same text and font, told to treat it as plain, gives the
            // width to expect. If the window's label took the tags for markup they would take up
            // no room, and its width would come out different.
            QLabel plain;
            plain.setFont(label->font());
            plain.setTextFormat(Qt::PlainText);
            plain.setText(label->text());
            // A text too long for its place shows its whole text in the tool tip.
            QTextDocument tip;
            tip.setHtml(label->toolTip());
            const QString whole = label->toolTip().isEmpty() ? label->text() : tip.toPlainText();
            QVERIFY2(whole.contains('<'), qPrintable(label->text()));
            QCOMPARE(label->sizeHint().width(), plain.sizeHint().width());
        }
    }

    void nomessagesFailedSettingsWriteAlsoGoesToStandardError() {
        CommandLineOptions options;
        options.NoMessages = true;
        Bench b(options);
        const std::string ini = b.IniPath();
        // A folder in the place of the file makes the write fail for root too, whom file
        // permissions would not stop.
        std::filesystem::create_directory(ini);  // no file can be written there
        b.Show();
        const std::string captured = b.dir.filePath("stderr.txt").toStdString();
        // Text still in the buffer is sent to the real error stream before the descriptor is
        // switched, so the captured file holds what close() writes and nothing older.
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        b.form->close();
        // Flushed before the switch back, so the message ends up in the file. The stream is
        // restored before the first check, because a failed check leaves the function and its own
        // output needs the real stream.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        QVERIFY(b.boxes.empty());
        const std::string text = ReadFile(captured);
        QVERIFY2(text.find("Unable to write to " + ini) != std::string::npos, text.c_str());
    }

    void lastFileThatIsAFifoIsRefusedWithoutWaiting() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        options.AutoWrite = true;
        options.NoMessages = true;
        Bench b(options);
        // Opening a pipe for reading normally blocks until someone opens it for writing. With no
        // writer the window would hang, so the file box's path has to be refused without such a
        // wait.
        testing_support::GuardedFifo fifo(b.dir.filePath("pipe.eraw").toStdString());
        QVERIFY(fifo.created());
        {
            std::ofstream(b.IniPath())
                << "[COMMON]\nLastFile=" << fifo.path().string() << "\n";
        }
        b.Show();
        b.Pass();  // identifies, then presses the write button, which reads the file in the box
        QVERIFY(!fifo.reader_waited());
        QCOMPARE(b.form->lblMessage->text(), QString("Не корректный файл прошивки"));
        QVERIFY(b.form->WriteFirmware() == nullptr);
        QVERIFY(!b.form->link().IsOpen());
    }

    void settingsThatAreNotUtf8AreWrittenBackAsRead() {
        CommandLineOptions options;
        options.ExternFirmware = true;
        Bench b(options);
        // Neither path is valid UTF-8: CF announces one continuation byte but F0 follows, and E9
        // announces two but a dot follows. Decoding them with replacement characters would lose
        // the original bytes.
        const std::string last = "/images/\xCF\xF0\xE8\xE1\xEE\xF0.eraw";  // Windows-1251
        const std::string item = "/images/caf\xE9.eraw";                       // Latin-1
        {
            std::ofstream(b.IniPath(), std::ios::binary)
                << "[COMMON]\nMainForm=10,20\nLastFile=" << last << "\n[FILES]\n0=" << item << "\n1=/ok.eraw\n";
        }
        b.Show();
        b.form->close();
        const std::string ini = b.Settings();
        // The files are compared as raw bytes, and the valid entry beside the damaged one has to
        // come through as well.
        QVERIFY2(ini.find("LastFile=" + last + "\n") != std::string::npos, ini.c_str());
        QVERIFY2(ini.find("0=" + item + "\n1=/ok.eraw\n") != std::string::npos, ini.c_str());
    }

    void closeDuringAWriteStopsItSafely() {
        Bench b;
        b.Show();
        b.Pass();
        b.form->btnLoadClick();
        QVERIFY(b.form->WriteFirmware() != nullptr);
        b.form->close();
        // Closing during a write just asks the job to stop. The window stays up until the worker
        // has finished, then hides and saves its settings, and a write that was cut short brings
        // no report.
        QVERIFY(b.form->isVisible());  // waits for the worker
        QVERIFY(WaitUntil([&] { return !b.form->isVisible(); }, 10000));
        QVERIFY(b.boxes.empty());
        QVERIFY(!b.form->link().IsOpen());
        QVERIFY(b.Settings().find("[COMMON]") != std::string::npos);
    }

    void destroyingTheWindowAtEachStageOfAWrite_data() { StageData(); }
    void destroyingTheWindowAtEachStageOfAWrite() {
        QFETCH(int, stage);
        Bench b;
        ReachStage(b, stage);
        b.form.reset();  // the program ending some other way than by closing the window
        // Checked right after the destructor has returned, with no wait: by then the worker must
        // be finished and the device closed. The bus belongs to the bench, so its transcript can
        // still be read.
        QVERIFY(EveryOpenClosed(b));
        if (stage != kAfterTheResult) QVERIFY(b.boxes.empty());  // a result no one will see
    }

    void closingTheWindowAtEachStageOfAWrite_data() { StageData(); }
    void closingTheWindowAtEachStageOfAWrite() {
        QFETCH(int, stage);
        Bench b;
        ReachStage(b, stage);
        b.form->close();
        // After the result the window closes at once. In the earlier stages it first waits for the
        // job, so the tests poll for it to disappear.
        QVERIFY(WaitUntil([&] { return !b.form->isVisible(); }, 10000));
        QVERIFY(b.form->WriteFirmware() == nullptr);
        QVERIFY(!b.form->link().IsOpen());
        QVERIFY(EveryOpenClosed(b));
        QVERIFY(b.Settings().find("[COMMON]") != std::string::npos);
        if (stage == kAfterTheResult) {
            QCOMPARE(b.boxes, std::vector<std::string>{"info: Прошивка завершена успешно"});
        }
        // Destroying a window that is already closed is part of the test: the clean-up must also
        // work when the close has done it before.
        b.form.reset();
    }

    // Through every pause and wait of a pass the window draws and answers: an event of its loop
    // every 20 ms is served within 300 ms. A notification and a click that come meanwhile are
    // served once the pass has ended, in their order, as a window that did not answer would
    // have served them. A close request ends the pass at once: the device is closed, nothing
    // more is sent, the settings are written and the window goes.
    void windowAnswersThroughAPassAndClosesAtOnce_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("a device that never answers") << true;
        QTest::newRow("a foreign adapter") << false;
    }
    void windowAnswersThroughAPassAndClosesAtOnce() {
        QFETCH(bool, silent);
        sim::DeviceConfig device;
        if (silent) {
            device.firmware_version.reset();
            device.loader_start_reply.reset();
        } else {
            device.description = "FT232R USB UART";
        }
        RealTimeBench b({device});
        std::optional<std::size_t> dialog_at_line;
        b.form->save_dialog = [&]() -> std::optional<QString> {
            dialog_at_line = b.form->LogLines().size();
            return std::nullopt;
        };
        b.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(b.form.get()));
        b.form->btnHideLogClick();

        QElapsedTimer since_ping;
        since_ping.start();
        qint64 longest = 0;
        QTimer ping;
        ping.setInterval(20);
        connect(&ping, &QTimer::timeout, [&] { longest = std::max(longest, since_ping.restart()); });
        ping.start();
        // In the middle of the first pass (it starts 500 ms after the window was made).
        b.tones.moment = [&] { return b.form->LogLines().size(); };
        QTimer::singleShot(1500, b.form.get(), [&] {
            b.form->OnDeviceChange(kDeviceTreeChanged);
            b.form->btnSaveLog->click();
            QTest::keyClick(b.form->btnHideLog, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
        });
        QElapsedTimer since_close;
        std::uint32_t close_tick = 0;
        QTimer::singleShot(8000, b.form.get(), [&] {
            ping.stop();
            close_tick = SystemClock().TickMs();
            since_close.start();
            b.form->close();
        });
        QVERIFY(WaitUntil([&] { return since_close.isValid() && !b.form->isVisible(); }, 15000));
        const qint64 close_ms = since_close.elapsed();
        qInfo("longest stand-still of the event loop %lld ms; closed %lld ms after the request", longest, close_ms);
        QVERIFY2(longest < 300, qPrintable(QString("the loop stood still for %1 ms").arg(longest)));
        QVERIFY2(close_ms < 1000, qPrintable(QString("closed after %1 ms").arg(close_ms)));

        QVERIFY(ReadFile(b.form->SettingsFile()).find("[COMMON]") != std::string::npos);
        QVERIFY(!b.form->link().IsOpen());
        const auto& transcript = b.bus.device(0).transcript();
        for (const sim::TranscriptEntry& e : transcript) {
            // A request on its way at the close may still be finished; none starts after it.
            QVERIFY2(e.direction != '>' || e.tick <= close_tick + 20, qPrintable(QString::number(e.tick - close_tick)));
        }
        if (silent) {
            QCOMPARE(transcript.back().note, std::string("closed"));
            // Identification was under way: the device had stayed silent to several attempts.
            QVERIFY(b.Logged("Прибор не отвечает.") >= 3);
            QVERIFY(b.Logged("Устройство не найдено") == 0);
            QVERIFY(b.tones.beeps.empty());  // the key waited for the pass, which the close ended
        } else {
            // The whole first pass, its 20 attempts 300 ms apart, then what waited for its end.
            const std::size_t not_found = b.FirstLine("Устройство не найдено");
            QVERIFY(not_found < b.form->LogLines().size());
            const auto lines = b.form->LogLines();
            QCOMPARE(std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(not_found),
                                   [](const std::string& l) { return l == "found dev Mileframe"; }),
                     std::ptrdiff_t{20});
            QVERIFY(b.FirstLine("Message 7 rised") > not_found);
            QVERIFY(dialog_at_line.has_value());
            QVERIFY(*dialog_at_line > not_found);
            QCOMPARE(b.tones.beeps.size(), std::size_t{1});  // the first key of the service sequence
            QVERIFY(b.tones.moments.front() > not_found);
            // In the order they came: the notification, the click, the key.
            QVERIFY(b.FirstLine("Message 7 rised") < *dialog_at_line);
            QVERIFY(b.tones.moments.front() >= *dialog_at_line);
            // The notification started a second pass, which the close ended.
            QVERIFY(b.Logged("found dev ") > 20);
        }
        QVERIFY(b.boxes.empty());
    }

    // The window's thread serves its events while a pass runs, and learns of a pass that threw.
    void aPassRunsWhileTheWindowsThreadServesItsEvents() {
        std::atomic<bool> served{false};
        bool pass_saw_it = false;
        QTimer::singleShot(0, [&] { served = true; });
        RunServingEvents([&] {
            // Ends once the window's thread has served the timer, or after 5 s at the latest.
            for (int i = 0; i < 500 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pass_saw_it = served;
        });
        QVERIFY(pass_saw_it);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, RunServingEvents([] { throw std::runtime_error("pass"); }));
    }

    // A report's box inside a pass runs its own event loop, which serves what came meanwhile: a
    // notification is logged and arms the timer, and the tick it leads to is refused as busy.
    void aReportInsideAPassServesNotificationsAndRefusesASecondPass() {
        sim::DeviceConfig device;
        device.firmware_version.reset();  // silent, until the loader start request: "STARTED"
        Bench b({}, {device});
        bool armed_in_the_box = false;
        b.form->message_box = [&](const QString& text, bool) {
            b.boxes.push_back(text.toStdString());
            b.form->OnDeviceChange(kDeviceTreeChanged);
            armed_in_the_box = b.form->FindDevTimer->isActive();
            b.form->FindDevTimerTimer();  // its tick, while the box is still open
        };
        b.Show();
        b.Pass();
        QCOMPARE(b.boxes, std::vector<std::string>{"Отключите прибор и подключите заново."});
        QVERIFY(armed_in_the_box);
        QVERIFY(!b.form->FindDevTimer->isActive());  // the refused tick disarmed it
        const auto lines = b.form->LogLines();
        const auto at = [&](const std::string& text) {
            return std::find(lines.begin(), lines.end(), text) - lines.begin();
        };
        const auto started = at("Загрузчик запущен. Перегрузите прибор.");
        QVERIFY(started < static_cast<std::ptrdiff_t>(lines.size()));
        QCOMPARE(at("Message 7 rised"), started + 1);
        QCOMPARE(at("FindDevice busy"), started + 2);
        QCOMPARE(at("Серийный номер 1000001"), started + 3);  // the pass goes on after the box
    }

    void serviceKeySequenceRunsTheSelfTest_data() {
        QTest::addColumn<int>("devices");
        QTest::addColumn<bool>("self_test_ok");
        QTest::addColumn<QString>("title");
        QTest::newRow("device passes") << 1 << true << "OK";
        QTest::newRow("device fails") << 1 << false << "Fail";
        QTest::newRow("no device: the title stays") << 0 << true << "Flash Feeder Studio";
    }
    void serviceKeySequenceRunsTheSelfTest() {
        QFETCH(int, devices);
        QFETCH(bool, self_test_ok);
        QFETCH(QString, title);
        sim::DeviceConfig device;
        device.self_test_ok = self_test_ok;
        Bench b({}, devices == 0 ? std::vector<sim::DeviceConfig>{} : std::vector<sim::DeviceConfig>{device});
        auto requests = [&]() -> std::size_t { return devices == 0 ? 0 : b.bus.device(0).Requests().size(); };
        b.tones.moment = requests;
        b.Show();
        // Each key's tone as the key is taken, in the order of the keys; the last before the
        // self-test's request goes out.
        using Tone = std::pair<std::uint32_t, std::uint32_t>;
        const auto keys = Qt::ControlModifier | Qt::AltModifier;
        b.Key(Qt::Key_V, keys);
        QCOMPARE(b.tones.beeps, (std::vector<Tone>{{500, 50}}));
        b.clock.Advance(1500);
        b.Key(Qt::Key_Q, keys);
        QCOMPARE(b.tones.beeps, (std::vector<Tone>{{500, 50}, {800, 50}}));
        b.clock.Advance(2500);
        b.Key(Qt::Key_J, keys);
        QCOMPARE(b.form->windowTitle(), title);
        QCOMPARE(b.tones.beeps, (std::vector<Tone>{{500, 50}, {800, 50}, {1000, 50}}));
        QCOMPARE(b.tones.moments, (std::vector<std::size_t>{0, 0, 0}));
        if (devices != 0) {
            QCOMPARE(requests(), std::size_t{1});
            const auto request = SelfTestRequest();
            QCOMPARE(b.bus.device(0).Requests().front(), std::vector<std::uint8_t>(request.begin(), request.end()));
        }
        // Ctrl+V alone reaches the focused control.
        QVERIFY(!b.form->FormKeyDown(Qt::Key_V, Qt::ControlModifier));
    }
};

}  // namespace ff

// Creates the QApplication that the widgets need and then runs the test class. The .moc file has
// to be included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(ff::MainFormTest)
#include "main_form_test.moc"
