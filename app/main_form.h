#pragma once

#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/background_pass.h"
#include "app/command_line.h"
#include "device/discovery.h"
#include "device/outcome.h"
#include "device/write_flow.h"
#include "device/device_view.h"
#include "device/session_events.h"
#include "device/self_test.h"
#include "flash/write_firmware.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/main_thread.h"
#include "link/usb_link.h"
#include "records/attempt.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace ff {

namespace records {
class OutcomeRecorder;
}

// What the window is built on; the program entry makes the real ones, tests make their own.
struct FormServices {
    Driver& driver;
    Clock& clock;
    Tones& tones;
    std::span<const std::uint8_t> embedded_image;
    std::filesystem::path exe_dir;  // the executable's folder
    // Where each write's outcome is recorded; null: nowhere.
    records::OutcomeRecorder* recorder = nullptr;
};

// Shows `text` on a value label that may grow up to `room` pixels, its whole text becoming the
// label's tool tip when it is longer. The first `head_length` characters (a version's type and
// number) stay whole: what follows them gives way to an ellipsis, and when they do not fit
// either, their front does.
void ShowWholeText(QLabel* label, const QString& text, int room, qsizetype head_length = 0);
// How many characters of a version's text are its type and number, which an elided label keeps.
qsizetype VersionHeadLength(const TFirmwareVersion& version);

// The one main window. It owns the application state and wires the core's discovery,
// identification, self-test and write worker to its controls.
class TMainForm final : public QWidget, public SessionEvents, public DeviceView, public MainThread {
    Q_OBJECT

public:
    // Client-area sizes: the window manager draws the frame.
    static constexpr int kClientWidth = 554;
    static constexpr int kCompactHeight = 156;
    static constexpr int kOpenHeight = 331;
    static constexpr int kOpenMinHeight = 181;
    // Told once, the first time a write's record could not be stored; the reason is in the log.
    static constexpr const char* kTextRecordsNotKept =
        QT_TR_NOOP("Записи о прошивках не сохраняются. Причина указана в журнале.");

    TMainForm(FormServices services, const CommandLineOptions& options, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Dialogs, replaceable so that tests never wait for a person.
    std::function<void(const QString& text, bool is_error)> message_box;
    std::function<std::optional<QString>()> open_dialog;
    std::function<std::optional<QString>()> save_dialog;

    // --- Application state.
    std::string WindowPosition;
    std::string DescriptionPrefix = kDescriptionPrefix;
    std::string ImageDate;
    bool NoMessages = false;
    bool AutoWrite = false;
    bool ExternFirmware = false;
    bool DontCheckVersion = false;
    int SavedTop = 0;
    int SavedLeft = 0;
    TFirmwareVersion ImageVersion;
    bool EmbeddedImageValid = false;
    std::vector<std::uint8_t> Payload;
    bool LogVisible = false;
    std::filesystem::path ExeDir;
    const TFirmwareVersion& DeviceVersion() const { return discovery_.found().device_version; }
    const TFirmwareVersion& LoaderVersion() const { return discovery_.found().loader_version; }
    TWriteFirmware* WriteFirmware() const { return flow_.job(); }
    UsbLink& link() { return link_; }
    std::filesystem::path SettingsFile() const { return settings_path_; }

    // --- Controls, named as the window's design names them.
    QLabel* Label1;
    QLabel* lblSerial;
    QLabel* Label3;
    QLabel* lblDevVer;
    QLabel* Label2;
    QLabel* lblFileVer;
    QLabel* Label4;
    QLabel* lblLoaderVer;
    QLabel* lblMessage;
    QLabel* Label5;
    QLabel* lblFirmwDate;
    QPushButton* btnFwOpen;
    QPushButton* btnLoad;
    QProgressBar* ProgressBar;
    QPushButton* btnHideLog;
    QPlainTextEdit* logMemo;
    QPushButton* btnClearLog;
    QPushButton* btnSaveLog;
    QComboBox* edFWFile;
    QTimer* FindDevTimer;

    // --- Operations.
    void FormShow();
    void btnFwOpenClick();
    void btnLoadClick();
    void WriterTerminated(const WriteResult& result);
    void btnHideLogClick();
    void btnClearLogClick();
    void btnSaveLogClick();
    void FindDevTimerTimer();
    void OnDeviceChange(int event);
    void FormDestroy();
    bool ReadImageFile(const std::string& path);
    bool ParseImage(std::span<const std::uint8_t> image);
    // A key press seen before the focused control; true when it is consumed.
    bool FormKeyDown(int key, Qt::KeyboardModifiers modifiers);
    std::vector<std::string> LogLines() const;

    // The log and the user's reports.
    void AddLog(const std::string& line);
    void ReportError(const std::string& text);
    void ReportMessage(const std::string& text, bool is_error);
    // SessionEvents: what the core tells, shown as the window shows it.
    void OnLogLine(const LogLineEvent& e) override { AddLog(e.text); }
    void OnReport(const ReportEvent& e) override { ReportMessage(e.text, e.is_error); }
    void OnWorkerLine(const WorkerLineEvent& e) override;
    void OnProgress(const ProgressEvent& e) override { SetProgress(e.percent); }
    // Handed to the records before the result is shown; storing it never holds the window.
    void OnResult(const ResultEvent& e) override { Record(e.outcome); }
    // DeviceView
    void ShowDevice(const std::string& serial, const std::string& device_version,
                    const std::string& loader_version) override;
    void SetWriteEnabled(bool enabled) override;
    void ClearMessageLine() override;
    void ClickWrite() override;
    // MainThread: the write job's calls, on the window's thread.
    void Run(const std::function<void()>& fn) override;
    void ServeUntil(const std::function<bool()>& done) override;
    void SetProgress(int percent);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void LoadEmbeddedImage(std::span<const std::uint8_t> image);
    void LoadSettings();
    void ApplyWindowPosition(const std::string& position);
    void ShowImageToBeWritten();
    void SetCompact();
    void PlaceLogControls();
    // Scrolls the log to the start of its last line.
    void ShowNewestLine();
    void WatchDevices();

    // While a pass runs, what would touch the device or open a dialog waits for its end, as
    // it would behind a window that does not answer; the rest of the window answers at once.
    bool HeldWhilePassRuns(std::function<void()> action);
    void ServeHeldBack();
    // A report's box runs its own event loop: the device changes held so far are served then.
    void ServeHeldDeviceChanges();
    void ConnectClick(QPushButton* button, void (TMainForm::*handler)());

    FormServices services_;
    CancelToken closing_;  // cancelled by a close request during a pass
    CancellableClock clock_{services_.clock, closing_};
    OnWindowThread window_thread_{*this, *this, *this};
    UsbLink link_;
    Discovery discovery_;
    ServiceKeySequence key_sequence_;
    WriteFlow flow_;  // after the link: a running job is stopped before the link goes
    std::filesystem::path settings_path_;
    bool shown_ = false;
    bool close_after_write_ = false;
    bool pass_running_ = false;
    bool close_after_pass_ = false;
    int open_reports_ = 0;  // message boxes open now
    // What came during the pass and waits for its end: a device change, or an action.
    struct HeldBack {
        std::optional<int> device_change;
        std::function<void()> action;
    };
    std::vector<HeldBack> held_back_;
    bool permission_reported_ = false;
    bool settings_written_ = false;
    std::atomic<bool> shutting_down_{false};
    // The record of the write in hand: the image it writes, and the log lines before it.
    void Record(const SessionOutcome& outcome);
    void ListenToRecords();
    std::optional<records::ImageFacts> record_image_;
    // What a record tells of the image last parsed (its digest among them), made once for it.
    std::optional<records::ImageFacts> image_facts_;
    std::size_t record_first_line_ = 0;
};

}  // namespace ff
