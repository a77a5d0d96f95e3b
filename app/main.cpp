// Program entry of the desktop window.
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/command_line.h"
#include "app/main_form.h"
#include "app/tones.h"
#include "drivers/registry.h"
#include "image/builtin_image.h"

int main(int argc, char** argv) {
    try {
        QApplication app(argc, argv);
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        const ff::CommandLineOptions options = ff::ReadCommandLine(args);
        ff::CreatedDriver driver = ff::CreateDriver(ff::DriverSelection(options.driver), ff::SystemClock());
        if (!driver.driver) {
            QMessageBox::critical(nullptr, "Flash Feeder Studio", QString::fromStdString(driver.error));
            return 0;
        }
        ff::AlsaTones tones(ff::SystemClock());
        ff::TMainForm form({*driver.driver, ff::SystemClock(), tones, ff::BuiltinImage(),
                            QCoreApplication::applicationDirPath().toStdString()},
                           options);
        form.show();
        QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, "Flash Feeder Studio", QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, "Flash Feeder Studio", QString());
    }
    return 0;
}
