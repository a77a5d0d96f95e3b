#include "app/main_form.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOption>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <utility>

#include "app/log_file.h"
#include "app/settings.h"
#include "device/access.h"
#include "device/session.h"
#include "device/texts.h"
#include "image/firmware_image.h"
#include "link/text.h"
#include "records/outcome_recorder.h"
#include "link/text_catalog.h"

namespace ff {
namespace {

constexpr const char* kTitle = "Flash Feeder Studio";

QFont DesignFont(int pixel_size, bool bold = false) {
    QFont font;
    font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans", "Sans Serif"});
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A report or log line as shown. The core translates its texts where it makes them; a text it
// hands over whole and untranslated is looked up once more here, so it too appears in the
// window's language. Lines the catalogue does not know are shown as they are.
QString Shown(const std::string& text) { return Q(Translate(text.c_str())); }

// The focused control carries a clear frame two pixels wide in the selection colour, drawn
// inside the control so that no place or size of the window's design changes.
class FocusFrameStyle final : public QProxyStyle {
public:
    static constexpr int kFrameWidth = 2;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) {
            // The frame around a button's text is replaced by the frame around the whole button.
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool own_frame = element == PE_PanelButtonCommand || element == PE_Frame ||
                               (element == PE_PanelLineEdit && !InsideComboBox(widget));
        if (own_frame) DrawFocusFrame(option, painter);
    }
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (control == CC_ComboBox) DrawFocusFrame(option, painter);
    }

private:
    // A combo box's text field is framed once, by the combo box.
    static bool InsideComboBox(const QWidget* widget) {
        return widget != nullptr && qobject_cast<const QComboBox*>(widget->parentWidget()) != nullptr;
    }
    static void DrawFocusFrame(const QStyleOption* option, QPainter* painter) {
        if (!option->state.testFlag(State_HasFocus)) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(Qt::NoPen);
        painter->setBrush(option->palette.color(QPalette::Active, QPalette::Highlight));
        const QRect r = option->rect;
        const int w = kFrameWidth;
        painter->drawRect(QRect(r.left(), r.top(), r.width(), w));
        painter->drawRect(QRect(r.left(), r.bottom() - w + 1, r.width(), w));
        painter->drawRect(QRect(r.left(), r.top(), w, r.height()));
        painter->drawRect(QRect(r.right() - w + 1, r.top(), w, r.height()));
        painter->restore();
    }
};

// The room a value label has up to the next control on its line, or to the window's right edge
// (a version such as "PRMA-10.65;" is a little wider than its label's design size).
constexpr int kSerialRoom = 320 - 146 - 4;
constexpr int kDeviceVersionRoom = 554 - 464 - 2;
constexpr int kImageVersionRoom = 554 - 464 - 2;
constexpr int kImageDateRoom = 320 - 146 - 4;
constexpr int kLoaderVersionRoom = 554 - 494 - 2;

// The keys of the service key sequence: Ctrl+Alt with V, Q or J.
bool IsServiceKey(int key, Qt::KeyboardModifiers modifiers) {
    const bool held = modifiers.testFlag(Qt::ControlModifier) && modifiers.testFlag(Qt::AltModifier);
    return held && (key == Qt::Key_V || key == Qt::Key_Q || key == Qt::Key_J);
}

// A label's text may be set a little smaller than its design size, down to this many pixels
// less, so that a version's number is not cut.
constexpr int kMostShrunkBy = 2;

// `text` elided into `room` in `font`, its first `head_length` characters kept whole: what
// follows them gives way, at the least to the ellipsis. Nothing when the head and an ellipsis do
// not fit.
std::optional<QString> ElidedAfterHead(const QFont& font, const QString& text, qsizetype head_length, int room) {
    const QFontMetrics metrics(font);
    const QString head = text.left(head_length);
    const QString ellipsis(QChar(0x2026));
    const int head_width = metrics.horizontalAdvance(head);
    if (head_width + metrics.horizontalAdvance(ellipsis) > room) return std::nullopt;
    const QString tail = metrics.elidedText(text.mid(head_length), Qt::ElideRight, room - head_width);
    return head + (tail.isEmpty() ? ellipsis : tail);
}

}  // namespace

qsizetype VersionHeadLength(const TFirmwareVersion& version) {
    TFirmwareVersion head = version;
    head.Suffix.clear();
    return Q(DisplayText(head)).size();
}

void ShowWholeText(QLabel* label, const QString& text, int room, qsizetype head_length) {
    // Every text starts from the label's design size.
    QFont font = label->font();
    const QVariant design_size = label->property("designPixelSize");
    if (design_size.isValid()) {
        font.setPixelSize(design_size.toInt());
    } else {
        label->setProperty("designPixelSize", font.pixelSize());
    }
    label->setFont(font);
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= room) {
        label->setText(text);
        label->setToolTip(QString());
        label->adjustSize();
        return;
    }
    head_length = std::min(head_length, text.size());
    std::optional<QString> shown;
    if (head_length > 0) {
        const int design = font.pixelSize();
        for (int size = design; !shown && size >= design - kMostShrunkBy; --size) {
            QFont smaller = font;
            smaller.setPixelSize(size);
            shown = ElidedAfterHead(smaller, text, head_length, room);
            if (shown) label->setFont(smaller);
        }
        // Not even the head fits: its front gives way, and the number at its end stays whole.
        if (!shown) shown = metrics.elidedText(text.left(head_length), Qt::ElideLeft, room);
    } else {
        shown = metrics.elidedText(text, Qt::ElideRight, room);
    }
    label->setText(*shown);
    label->resize(room, label->height());
    // Tool tips are shown as rich text when they look like markup: the whole text is escaped,
    // control characters made visible, and set as one unbroken paragraph of plain characters.
    const QString printable = QString::fromStdString(PrintableText(text.toStdString()));
    label->setToolTip("<p style='white-space:pre'>" + printable.toHtmlEscaped() + "</p>");
}

TMainForm::TMainForm(FormServices services, const CommandLineOptions& options, QWidget* parent)
    : QWidget(parent),
      services_(services),
      link_(services.driver, clock_),
      discovery_(link_, clock_, window_thread_, window_thread_),
      flow_(link_, *this, *this, services.clock, services.tones, ResultTeller::Flow) {
    BuildControls();
    message_box = [this](const QString& text, bool is_error) {
        QMessageBox box(is_error ? QMessageBox::Critical : QMessageBox::Information, kTitle, text,
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);  // reports carry device and file texts
        box.exec();
    };
    open_dialog = [this]() -> std::optional<QString> {
        const QString name = QFileDialog::getOpenFileName(
            this, QString(), QString(), "Encode Raw binary (*.eraw);;Raw binary (*.raw);;Any files (*)");
        if (name.isEmpty()) return std::nullopt;
        return name;
    };
    save_dialog = [this]() -> std::optional<QString> {
        QFileDialog dialog(this);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(tr("Текстовые файлы (*.txt)"));
        dialog.setDefaultSuffix("txt");
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().first();
    };

    // The state's initial values, the built-in image, then the command line.
    LoadEmbeddedImage(services.embedded_image);
    NoMessages = options.NoMessages;
    AutoWrite = options.AutoWrite;
    ExternFirmware = options.ExternFirmware;
    DontCheckVersion = options.DontCheckVersion;
    if (options.image_path) edFWFile->setEditText(Q(*options.image_path));
    discovery_.auto_write = AutoWrite;
    discovery_.description_prefix = DescriptionPrefix;

    FindDevTimer = new QTimer(this);
    FindDevTimer->setObjectName("FindDevTimer");
    FindDevTimer->setInterval(static_cast<int>(kPassDelayMs));
    connect(FindDevTimer, &QTimer::timeout, this, &TMainForm::FindDevTimerTimer);
    FindDevTimer->start();  // ticks once the event loop runs
    WatchDevices();
    ListenToRecords();
    qApp->installEventFilter(this);
}

TMainForm::~TMainForm() {
    // Reached with a write running when the program ends some other way than by closing the
    // window: the write is cut short and waited for, and its result is no longer reported.
    shutting_down_ = true;
    qApp->removeEventFilter(this);
    services_.driver.SetDeviceChangeListener(nullptr);
    FindDevTimer->stop();
    flow_.Shutdown();
    if (services_.recorder != nullptr) services_.recorder->Listen(nullptr, nullptr);
}

void TMainForm::BuildControls() {
    setObjectName("MainForm");
    setWindowTitle(kTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(DesignFont(11));
    setFixedWidth(kClientWidth);

    auto label = [this](const char* name, int x, int y, int w, int h, const QString& text, QFont font) {
        auto* l = new QLabel(text, this);
        l->setTextFormat(Qt::PlainText);  // device and image texts are shown as they are, never as markup
        l->setObjectName(name);
        l->setFont(font);
        l->setGeometry(x, y, w, h);
        return l;
    };
    auto button = [this](const char* name, int x, int y, int w, int h, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setGeometry(x, y, w, h);
        return b;
    };
    Label1 = label("Label1", 8, 8, 130, 19, tr("Серийный номер:"), DesignFont(16));
    lblSerial = label("lblSerial", 146, 11, 36, 16, "------", DesignFont(13, true));
    Label3 = label("Label3", 320, 8, 134, 19, tr("Версия прошивки:"), DesignFont(16));
    lblDevVer = label("lblDevVer", 464, 11, 36, 16, "------", DesignFont(13, true));
    Label2 = label("Label2", 320, 63, 134, 19, tr("Версия прошивки:"), DesignFont(16));
    lblFileVer = label("lblFileVer", 464, 66, 82, 16, "PRMA-9.13as", DesignFont(13, true));
    Label4 = label("Label4", 387, 138, 99, 13, tr("Версия загрузчика:"), DesignFont(11));
    lblLoaderVer = label("lblLoaderVer", 494, 138, 24, 13, "------", DesignFont(11));
    lblMessage = label("lblMessage", 8, 112, 536, 19, QString(), DesignFont(16, true));
    lblMessage->setAlignment(Qt::AlignCenter);
    lblMessage->hide();
    Label5 = label("Label5", 8, 63, 119, 19, tr("Дата прошивки:"), DesignFont(16));
    lblFirmwDate = label("lblFirmwDate", 146, 66, 134, 16, "26.10.2010 15:51:35", DesignFont(13, true));
    // Labels other than the message line size themselves to their text.
    for (QLabel* l : {Label1, lblSerial, Label3, lblDevVer, Label2, lblFileVer, Label4, lblLoaderVer,
                      Label5, lblFirmwDate}) {
        l->adjustSize();
    }

    btnFwOpen = button("btnFwOpen", 431, 34, 25, 25, "...");
    btnFwOpen->setToolTip(tr("Открыть файл прошивки"));
    btnLoad = button("btnLoad", 465, 34, 81, 25, tr("Прошить"));
    btnLoad->setEnabled(false);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setGeometry(8, 92, 538, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);
    btnHideLog = button("btnHideLog", 8, 135, 117, 21, tr("Скрыть журнал"));
    logMemo = new QPlainTextEdit(this);
    logMemo->setObjectName("logMemo");
    logMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long lines wrap, a word too long for a line anywhere: the view never scrolls sideways, so
    // the newest line is seen from its start whatever came before it. Only the view wraps: the
    // log keeps one line per line, as a saved file does.
    logMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    logMemo->setTabChangesFocus(true);  // Tab leaves the log for the next control
    btnClearLog = button("btnClearLog", 10, 437, 117, 20, tr("Очистить"));
    btnSaveLog = button("btnSaveLog", 142, 437, 117, 20, tr("Сохранить в файл"));
    edFWFile = new QComboBox(this);
    edFWFile->setObjectName("edFWFile");
    edFWFile->setEditable(true);
    edFWFile->setCompleter(nullptr);
    edFWFile->setInsertPolicy(QComboBox::NoInsert);
    edFWFile->setGeometry(92, 36, 334, 21);

    // Enter and keypad Enter press the focused button, as Space does.
    for (QPushButton* b : {btnFwOpen, btnLoad, btnHideLog, btnClearLog, btnSaveLog}) b->setAutoDefault(true);
    // One style object for the program's lifetime: widgets only refer to it.
    static auto* const focus_style = [] {
        auto* style = new FocusFrameStyle;
        style->setParent(qApp);
        return style;
    }();
    for (QWidget* w : findChildren<QWidget*>()) w->setStyle(focus_style);

    setTabOrder(btnFwOpen, btnLoad);
    setTabOrder(btnLoad, ProgressBar);
    setTabOrder(ProgressBar, btnHideLog);
    setTabOrder(btnHideLog, logMemo);
    setTabOrder(logMemo, btnClearLog);
    setTabOrder(btnClearLog, btnSaveLog);
    setTabOrder(btnSaveLog, edFWFile);

    ConnectClick(btnFwOpen, &TMainForm::btnFwOpenClick);
    ConnectClick(btnLoad, &TMainForm::btnLoadClick);
    ConnectClick(btnSaveLog, &TMainForm::btnSaveLogClick);
    // The log's own buttons answer during a pass as well.
    connect(btnHideLog, &QPushButton::clicked, this, &TMainForm::btnHideLogClick);
    connect(btnClearLog, &QPushButton::clicked, this, &TMainForm::btnClearLogClick);

    resize(kClientWidth, 465);  // the design size, until the window is first shown
}

void TMainForm::ConnectClick(QPushButton* button, void (TMainForm::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, button, handler] {
        // A button the pass disabled meanwhile takes no click, as a window that did not answer
        // would have delivered the click only then.
        if (HeldWhilePassRuns([this, button, handler] {
                if (button->isEnabled()) (this->*handler)();
            })) {
            return;
        }
        (this->*handler)();
    });
}

void TMainForm::WatchDevices() {
    // Notifications come from other threads; each becomes event 7 on the main thread.
    auto post = [this] {
        QMetaObject::invokeMethod(this, [this] { OnDeviceChange(kDeviceTreeChanged); }, Qt::QueuedConnection);
    };
    // Without a source of notifications (no udev in a container, say) the window finds the
    // devices of its start-up pass only.
    if (const auto error = services_.driver.SetDeviceChangeListener(post)) AddLog(*error);
}

// ---------------------------------------------------------------- start-up and the image

void TMainForm::LoadEmbeddedImage(std::span<const std::uint8_t> image) {
    EmbeddedImageValid = !image.empty() && ParseImage(image);
}

bool TMainForm::ParseImage(std::span<const std::uint8_t> image) {
    ImageVerdict verdict = ValidateImage(image);
    if (!verdict.accepted()) return false;
    ImageVersion = verdict.version;
    ImageDate = verdict.date;
    image_facts_ = records::FactsOfImage(verdict.version, verdict.date, verdict.payload, verdict.checksum_stored);
    Payload = std::move(verdict.payload);
    ShowWholeText(lblFileVer, Q(DisplayText(ImageVersion)), kImageVersionRoom, VersionHeadLength(ImageVersion));
    ShowWholeText(lblFirmwDate, Q(ImageDate.empty() ? kPlaceholder : Cp1251ToUtf8(ImageDate)), kImageDateRoom);
    return true;
}

bool TMainForm::ReadImageFile(const std::string& path) {
    const FileRead file = ReadWholeImageFile(path);
    if (file.failure) return false;
    return ParseImage(file.bytes);
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TMainForm::FormShow() {
    ExeDir = services_.exe_dir;
    LoadSettings();
    ApplyWindowPosition(WindowPosition);
    SetCompact();
    LogVisible = false;
    if (EmbeddedImageValid && !ExternFirmware) {
        edFWFile->setEnabled(false);
        edFWFile->hide();
        btnFwOpen->hide();
        btnFwOpen->setEnabled(false);
    }
    edFWFile->view()->setMinimumWidth(500);
    ShowImageToBeWritten();
}

void TMainForm::ShowImageToBeWritten() {
    // Where writes read the file in the box, the labels show that file's image as soon as it is
    // known, not the built-in one. A file that cannot be read changes nothing here: the write
    // reports it, as it does for a file named later.
    if (EmbeddedImageValid && !ExternFirmware) return;
    const std::string file = edFWFile->currentText().toStdString();
    if (!file.empty()) ReadImageFile(file);
}

void TMainForm::LoadSettings() {
    settings_path_ = SettingsPath(ExeDir);
    const StoredSettings stored = ReadSettings(settings_path_);
    WindowPosition = stored.main_form;
    const QString text = edFWFile->currentText();  // adding items would replace it
    for (const std::string& file : stored.files) edFWFile->addItem(Q(file));
    edFWFile->setEditText(text.isEmpty() ? Q(stored.last_file) : text);
}

void TMainForm::ApplyWindowPosition(const std::string& position) {
    const WindowPlace place = ParseWindowPosition(position);
    if (place.top) SavedTop = *place.top;
    if (place.left) SavedLeft = *place.left;
    // The stored place is the corner of the window's inside, as saved at the end. A window
    // manager adds its frame only after the window is first shown, so the frame's corner is not
    // yet known here; the inside's corner is the one point both ends can name alike.
    if (place.top && place.left) {
        if (QWindow* window = windowHandle()) {
            window->setPosition(SavedLeft, SavedTop);
        } else {
            move(SavedLeft, SavedTop);
        }
    }
}

void TMainForm::FormDestroy() {
    if (settings_written_) return;
    settings_written_ = true;
    std::optional<std::string> main_form;
    const QPoint inside = geometry().topLeft();  // the point ApplyWindowPosition restores
    if (inside.y() != SavedTop || inside.x() != SavedLeft) {
        WindowPosition = std::to_string(inside.y()) + "," + std::to_string(inside.x());
        main_form = WindowPosition;
    }
    std::vector<std::string> files;
    for (int i = 0; i < edFWFile->count(); ++i) files.push_back(edFWFile->itemText(i).toStdString());
    if (settings_path_.empty()) settings_path_ = SettingsPath(ExeDir.empty() ? services_.exe_dir : ExeDir);
    if (const auto error = WriteSettings(settings_path_, main_form, edFWFile->currentText().toStdString(), files)) {
        if (NoMessages) {
            // The window is closing: the log line is seen by nobody, so it goes out on standard
            // error as well.
            AddLog(*error);
            std::fprintf(stderr, "flashfeeder: %s\n", PrintableText(*error).c_str());
        } else {
            message_box(Q(*error), true);
        }
    }
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (pass_running_) {
        // The pass ends at once: its waits end, nothing more is sent, and it closes the device.
        // The window then closes as usual (FindDevTimerTimer). During a write the write's own
        // way of closing follows instead.
        close_after_pass_ = true;
        if (!flow_.Running()) closing_.Cancel();
        event->ignore();
        return;
    }
    if (flow_.Running()) {
        // Closing during a write: the device is closed at once, which ends the job at its next
        // exchange; the window stays until the worker has ended and then closes by itself. The
        // user sees the log line below and the window going away a moment later.
        AddLog(tr("Окно закрывается: запись прервана.").toStdString());
        close_after_write_ = true;
        flow_.Stop();
        event->ignore();
        return;
    }
    FindDevTimer->stop();
    FormDestroy();
    event->accept();
}

// ---------------------------------------------------------------- window layout and the log

void TMainForm::SetCompact() {
    setMinimumHeight(kCompactHeight);
    setMaximumHeight(kCompactHeight);
    resize(kClientWidth, kCompactHeight);
    btnHideLog->setText(tr("Показать журнал"));
    // Below the compact window's edge the log is out of sight; hidden, it is also out of the Tab
    // order, so no key press lands in it unseen.
    logMemo->hide();
    btnClearLog->hide();
    btnSaveLog->hide();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceLogControls();
}

void TMainForm::PlaceLogControls() {
    // Anchored to the bottom: the memo ends 36 above it, the two buttons stand 28 above it.
    const int h = height();
    logMemo->setGeometry(8, 162, 538, std::max(0, h - 36 - 162));
    btnClearLog->move(10, h - 28);
    btnSaveLog->move(142, h - 28);
}

void TMainForm::btnHideLogClick() {
    if (height() <= kCompactHeight) {
        setMinimumHeight(kOpenMinHeight);
        setMaximumHeight(QWIDGETSIZE_MAX);
        resize(kClientWidth, kOpenHeight);
        btnHideLog->setText(tr("Скрыть журнал"));
        logMemo->show();
        btnClearLog->show();
        btnSaveLog->show();
        LogVisible = true;
        ShowNewestLine();  // what came while the panel was closed ends where the eye looks
    } else {
        SetCompact();
        LogVisible = false;
    }
}

void TMainForm::btnClearLogClick() { logMemo->clear(); }

std::vector<std::string> TMainForm::LogLines() const {
    std::vector<std::string> lines;
    if (logMemo->document()->isEmpty()) return lines;
    for (const QString& line : logMemo->toPlainText().split('\n')) lines.push_back(line.toStdString());
    return lines;
}

void TMainForm::btnSaveLogClick() {
    const auto lines = LogLines();
    if (lines.empty()) return;
    const auto name = save_dialog();
    if (!name) return;
    if (const auto error = SaveLogFile(name->toStdString(), lines)) ReportError(*error);
}

void TMainForm::AddLog(const std::string& line) {
    if (line.empty()) return;
    logMemo->appendPlainText(Shown(line));
    ShowNewestLine();
}

void TMainForm::OnWorkerLine(const WorkerLineEvent& e) {
    // A block of only 0xFF is a warning in a box, whether the log is shown or not.
    if (e.line.kind == WorkerLineKind::AllFfBlock) return ReportError(WorkerLineBody(e.line));
    if (!LogVisible) return;
    logMemo->appendPlainText(Q(e.text));
    ShowNewestLine();
}

void TMainForm::ShowNewestLine() {
    logMemo->horizontalScrollBar()->setValue(0);
    logMemo->verticalScrollBar()->setValue(logMemo->verticalScrollBar()->maximum());
}

void TMainForm::SetProgress(int percent) { ProgressBar->setValue(std::min(percent, 100)); }

// ---------------------------------------------------------------- reports

void TMainForm::ReportError(const std::string& text) { ReportMessage(text, true); }

void TMainForm::ReportMessage(const std::string& text, bool is_error) {
    if (closing_.Cancelled()) return;  // the window is going: nobody would see the report
    if (!NoMessages) {
        // The box's own event loop hands on the device changes a busy window would only then
        // have seen; the pass's guard refuses the pass they start.
        ++open_reports_;
        ServeHeldDeviceChanges();
        message_box(Shown(text), is_error);
        --open_reports_;
        return;
    }
    services_.tones.Beep(500, 50);
    services_.tones.Beep(1000, 50);
    services_.tones.Beep(1500, 50);
    lblMessage->show();
    lblMessage->setText(Shown(text));
    QPalette palette = lblMessage->palette();
    palette.setColor(QPalette::WindowText, is_error ? QColor(255, 0, 0) : QColor(0, 128, 0));
    lblMessage->setPalette(palette);
}

void TMainForm::btnFwOpenClick() {
    const auto name = open_dialog();
    if (!name) return;
    if (!ReadImageFile(name->toStdString())) {
        ReportError(Translate(kTextInvalidImage));
        return;
    }
    edFWFile->setEditText(*name);
    if (edFWFile->findText(*name, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        edFWFile->insertItem(0, *name);
        edFWFile->setEditText(*name);
    }
}

// ---------------------------------------------------------------- discovery

void TMainForm::ShowDevice(const std::string& serial, const std::string& device_version,
                           const std::string& loader_version) {
    // A version shown is the one the pass read; the placeholder has no number to keep.
    const FoundDevice& found = discovery_.found();
    auto head = [](const std::string& shown, const TFirmwareVersion& read) -> qsizetype {
        return shown == DisplayText(read) ? VersionHeadLength(read) : 0;
    };
    ShowWholeText(lblSerial, Q(serial), kSerialRoom);
    ShowWholeText(lblDevVer, Q(device_version), kDeviceVersionRoom, head(device_version, found.device_version));
    ShowWholeText(lblLoaderVer, Q(loader_version), kLoaderVersionRoom, head(loader_version, found.loader_version));
}

void TMainForm::SetWriteEnabled(bool enabled) { btnLoad->setEnabled(enabled); }

void TMainForm::ClearMessageLine() {
    lblMessage->clear();
    lblMessage->hide();
}

// The automatic write, inside the pass that enabled the button: a click on it, run at once.
void TMainForm::ClickWrite() {
    if (!btnLoad->isEnabled() || close_after_pass_) return;
    btnLoadClick();
}

void TMainForm::FindDevTimerTimer() {
    FindDevTimer->stop();
    if (shutting_down_) return;
    if (pass_running_) {
        // A tick inside a report of the running pass: its guard refuses the second pass.
        discovery_.FindDevice();
        return;
    }
    // The pass waits on a thread of its own; its effects reach the window in its order.
    pass_running_ = true;
    try {
        RunServingEvents([this] { discovery_.FindDevice(); });
    } catch (...) {
        pass_running_ = false;
        throw;
    }
    pass_running_ = false;
    if (close_after_pass_) {
        held_back_.clear();
        close();
        return;
    }
    // Without access to the device nothing else here can help: said once, where it is seen.
    if (discovery_.permission_denied() && !permission_reported_) {
        permission_reported_ = true;
        ReportError(PermissionHintLine());
    }
    ServeHeldBack();
}

bool TMainForm::HeldWhilePassRuns(std::function<void()> action) {
    if (!pass_running_) return false;
    held_back_.push_back({std::nullopt, std::move(action)});
    return true;
}

void TMainForm::ServeHeldBack() {
    // In the order they came, as a window that did not answer would have served them.
    for (HeldBack& held : std::exchange(held_back_, {})) {
        if (shutting_down_ || close_after_pass_) break;
        if (held.device_change) {
            OnDeviceChange(*held.device_change);
        } else {
            held.action();
        }
    }
}

void TMainForm::ServeHeldDeviceChanges() {
    std::vector<HeldBack> others;
    for (HeldBack& held : std::exchange(held_back_, {})) {
        if (held.device_change) {
            OnDeviceChange(*held.device_change);
        } else {
            others.push_back(std::move(held));
        }
    }
    held_back_ = std::move(others);
}

void TMainForm::OnDeviceChange(int event) {
    if (shutting_down_) return;
    if (pass_running_ && open_reports_ == 0) {
        held_back_.push_back({event, {}});
        return;
    }
    if (discovery_.OnDeviceChange(event)) {
        FindDevTimer->stop();
        FindDevTimer->start();
    }
}

// ---------------------------------------------------------------- the service key sequence

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        // The key's first receiver is the focused control of this window, or the window itself;
        // a key passed on to the parents is not looked at again.
        QWidget* focus = QApplication::focusWidget();
        QWidget* first = focus != nullptr && isAncestorOf(focus) ? focus : this;
        if (watched == first) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (pass_running_) {
                // The key sequence may start the self-test: its keys are taken now, and
                // looked at once the pass has ended.
                const int code = key->key();
                const Qt::KeyboardModifiers modifiers = key->modifiers();
                if (!IsServiceKey(code, modifiers)) return QWidget::eventFilter(watched, event);
                HeldWhilePassRuns([this, code, modifiers] { FormKeyDown(code, modifiers); });
                return true;
            }
            if (FormKeyDown(key->key(), key->modifiers())) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TMainForm::FormKeyDown(int key, Qt::KeyboardModifiers modifiers) {
    if (key < Qt::Key_A || key > Qt::Key_Z) return false;
    const auto outcome = key_sequence_.OnKey(static_cast<char>('A' + (key - Qt::Key_A)),
                                             modifiers.testFlag(Qt::ControlModifier),
                                             modifiers.testFlag(Qt::AltModifier),
                                             services_.clock.TickMs());
    if (outcome.tone_hz != 0) services_.tones.Beep(outcome.tone_hz, ServiceKeySequence::kToneMs);
    if (outcome.run_self_test) {
        // During a write the device belongs to the worker: the self-test leaves it alone.
        if (const auto result = RunSelfTest(link_)) setWindowTitle(result->title());
    }
    return outcome.consumed;
}

// ---------------------------------------------------------------- the write

void TMainForm::btnLoadClick() {
    const std::size_t first_line = LogLines().size();
    if (!EmbeddedImageValid || ExternFirmware) {
        if (!ReadImageFile(edFWFile->currentText().toStdString())) {
            // Nothing is known of the image: no record, as no device was touched.
            ReportError(Translate(kTextInvalidImage));
            return;
        }
    }
    const bool idle = !flow_.Running();
    if (idle) {
        record_first_line_ = first_line;
        record_image_ = image_facts_;
    }
    // A write that ends before its job (a refused image, a device that would not open) is
    // recorded as any other: the flow tells its result.
    flow_.Begin(
        discovery_.found(), ImageVersion, Payload, CompatibilityOptions{DontCheckVersion},
        [this] {
            btnLoad->setEnabled(false);
            btnFwOpen->setEnabled(false);
        },
        [this](const WriteResult& result) { WriterTerminated(result); });
}

void TMainForm::WriterTerminated(const WriteResult& result) {
    btnLoad->setEnabled(true);
    btnFwOpen->setEnabled(true);
    flow_.Finish(result, !close_after_write_);
    if (close_after_write_) QTimer::singleShot(0, this, [this] { close(); });
}

void TMainForm::Record(const SessionOutcome& outcome) {
    if (services_.recorder == nullptr || !record_image_) return;
    const std::vector<std::string> log = LogLines();
    // The log may have been cleared during the write: then all of it is the write's.
    const std::size_t first = record_first_line_ <= log.size() ? record_first_line_ : 0;
    services_.recorder->Submit(outcome, *record_image_,
                               std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(first), log.end()));
    record_image_.reset();
}

void TMainForm::ListenToRecords() {
    if (services_.recorder == nullptr) return;
    // Both come from the recorder's thread; the window shows them on its own.
    auto on_main_thread = [this](std::function<void()> fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    };
    services_.recorder->Listen(
        [this, on_main_thread](const std::string& line) { on_main_thread([this, line] { AddLog(line); }); },
        [this, on_main_thread](const std::string&) {
            on_main_thread([this] { ReportError(tr(kTextRecordsNotKept).toStdString()); });
        });
}

void TMainForm::Run(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    if (shutting_down_) return;
    // The blocking call's own hand-over is inside Qt, where the thread sanitizer does not see it;
    // this flag shows it that the call has ended before the job's thread goes on.
    std::atomic<bool> served{false};
    QMetaObject::invokeMethod(
        this,
        [&fn, &served] {
            fn();
            served.store(true, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    static_cast<void>(served.load(std::memory_order_acquire));
}

void TMainForm::ServeUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

}  // namespace ff
