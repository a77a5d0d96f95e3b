// Program entry of the desktop window.
#include <QMessageBox>
#include <cstdio>

#include "app/application.h"
#include "app/command_line.h"
#include "app/main_form.h"
#include "app/tones.h"
#include "app/window_language.h"
#include "drivers/registry.h"
#include "image/builtin_image.h"

int main(int argc, char** argv) {
    // The arguments are the program's own, every one of them: none is handed to Qt.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ff::Application app(argc > 0 ? argv[0] : nullptr);
    if (!ff::InstallWindowLanguage(ff::LanguageFromEnvironment())) {
        std::fputs("flashfeeder: the English texts could not be loaded; the window stays in Russian\n", stderr);
    }
    return ff::RunWithLastChanceReport(
        app,
        [&] {
            const ff::CommandLineOptions options = ff::ReadCommandLine(args);
            ff::CreatedDriver driver = ff::CreateDriver(ff::DriverSelection(options.driver), ff::SystemClock());
            if (!driver.driver) {
                QMessageBox box(QMessageBox::Critical, "Flash Feeder Studio", QString::fromStdString(driver.error),
                                QMessageBox::Ok);
                box.setTextFormat(Qt::PlainText);
                box.exec();
                return;
            }
            ff::AlsaTones tones(ff::SystemClock());
            ff::TMainForm form({*driver.driver, ff::SystemClock(), tones, ff::BuiltinImage(),
                                QCoreApplication::applicationDirPath().toStdString()},
                               options);
            form.show();
            QApplication::exec();
        },
        ff::ShowLastChanceReport);
}
