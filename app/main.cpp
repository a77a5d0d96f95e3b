// Program entry of the desktop window.
#include <QMessageBox>
#include <cstdio>

#include "app/application.h"
#include "app/command_line.h"
#include "app/main_form.h"
#include "app/tones.h"
#include "drivers/registry.h"
#include "image/builtin_image.h"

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
    return ff::RunWithLastChanceReport(
        app,
        [&] {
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
