// Program entry of the desktop window.
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/application.h"
#include "app/command_line.h"
#include "app/main_form.h"
#include "link/environment.h"
#include "app/tones.h"
#include "app/window_language.h"
#include "drivers/registry.h"
#include "image/builtin_image.h"
#include "records/location.h"
#include "records/outcome_recorder.h"
#include "records/station.h"

namespace {

// Where the window's records go: FLASHFEEDER_RECORDS (default: the station's file), made at the
// station FLASHFEEDER_STATION names (default: the host name). Nothing, with the reason, for a
// setting that cannot be used.
std::unique_ptr<ff::records::OutcomeRecorder> OpenRecords(std::string& error) {
    ff::records::RecordsChoice choice;
    const char* station = ff::ReadProgramVariable(ff::ProgramVariable::Station);
    choice.station = station != nullptr ? station : "";
    // The store opens at the first record, on the recorder's thread: the window never waits on
    // a database.
    return ff::records::OutcomeRecorder::Open(choice, false, error);
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are the program's own, every one of them: none is handed to Qt.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const ff::CommandLineOptions options = ff::ReadCommandLine(args);
    // Answered before the application object exists, so they work without a display.
    if (options.ShowVersion || options.ShowHelp) {
        const std::string text =
            options.ShowHelp ? ff::CommandLineHelp() : std::string("flashfeeder ") + FLASHFEEDER_VERSION + "\n";
        const bool printed = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
        return printed ? 0 : 1;
    }
    ff::Application app(argc > 0 ? argv[0] : nullptr);
    const ff::WindowLanguage language = ff::LanguageFromEnvironment();
    if (!ff::InstallWindowLanguage(language)) {
        std::fputs("flashfeeder: the English texts could not be loaded; the window stays in Russian\n", stderr);
    }
    if (!ff::InstallQtLanguage(language)) {
        std::fputs("flashfeeder: Qt's Russian texts could not be loaded (package qt6-translations-l10n); "
                   "its dialogs and buttons stay in English\n", stderr);
    }
    int exit_code = 0;
    const int escaped = ff::RunWithLastChanceReport(
        app,
        [&] {
            ff::CreatedDriver driver = ff::CreateDriver(ff::DriverSelection(options.driver), ff::SystemClock());
            if (!driver.driver) {
                QMessageBox box(QMessageBox::Critical, "Flash Feeder Studio", QString::fromStdString(driver.error),
                                QMessageBox::Ok);
                box.setTextFormat(Qt::PlainText);
                box.exec();
                exit_code = 1;  // nothing could be done: a script that started the window learns it
                return;
            }
            std::string records_error;
            const auto recorder = OpenRecords(records_error);
            ff::AlsaTones tones(ff::SystemClock());
            ff::TMainForm form({*driver.driver, ff::SystemClock(), tones, ff::BuiltinImage(),
                                QCoreApplication::applicationDirPath().toStdString(), recorder.get()},
                               options);
            form.show();
            if (!recorder) {
                form.AddLog(records_error);
                form.ReportError(ff::TMainForm::tr(ff::TMainForm::kTextRecordsNotKept).toStdString());
            }
            exit_code = QApplication::exec();
        },
        ff::ShowLastChanceReport);
    return escaped != 0 ? escaped : exit_code;
}
