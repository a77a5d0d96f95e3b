#include "app/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <stdexcept>

#include "app/command_line.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

class ApplicationObject : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no display in CI
    }
};

TEST_F(ApplicationObject, QtOptionsAreNeitherActedOnNorTakenFromTheArguments) {
    const std::string image = (dir_ / "after.eraw").string();
    std::ofstream(image) << "x";
    const std::string style = (dir_ / "style.qss").string();
    std::ofstream(style) << "QWidget { background: red; }";
    std::vector<std::string> args = {"-platform",        "bogus",  "-stylesheet", style,
                                     "-qwindowtitle",    "Taken",  "-qwindowgeometry", "10x10+5+5",
                                     "-reverse",         "-qwindowtitle", image};
    char name[] = "flashfeeder";
    Application app(name);  // the program passes its name only, whatever else it was given
    EXPECT_EQ(QCoreApplication::arguments(), QStringList{"flashfeeder"});
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");  // the environment's, not "bogus"
    EXPECT_TRUE(app.styleSheet().isEmpty());
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);

    // Every argument is the program's: the image after a Qt option is taken, the options ignored.
    const CommandLineOptions options = ReadCommandLine(args);
    EXPECT_EQ(options.image_path, image);
    EXPECT_TRUE(options.ExternFirmware);
    EXPECT_FALSE(options.NoMessages || options.AutoWrite || options.DontCheckVersion);
}

TEST_F(ApplicationObject, WhatEscapesIsReportedWhileTheApplicationLivesAndTheResultIsZero) {
    char name[] = "flashfeeder";
    Application app(name);
    struct Reported {
        std::string text;
        bool application_alive;
    };
    std::vector<Reported> reports;
    auto report = [&](const std::string& text) {
        reports.push_back({text, QCoreApplication::instance() == &app});
    };

    // Thrown by an event handler inside the event loop.
    bool after_throw_ran = false;
    EXPECT_EQ(RunWithLastChanceReport(app,
                                      [&] {
                                          QTimer::singleShot(0, [] { throw std::runtime_error("from a handler"); });
                                          QTimer::singleShot(5000, [&] {
                                              after_throw_ran = true;
                                              QCoreApplication::exit(0);
                                          });
                                          QCoreApplication::exec();
                                      },
                                      report),
              0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "from a handler");
    EXPECT_TRUE(reports[0].application_alive);
    EXPECT_FALSE(after_throw_ran);  // the loop ended at the exception

    // Thrown before the loop, and something that is no exception class.
    reports.clear();
    EXPECT_EQ(RunWithLastChanceReport(app, [] { throw std::runtime_error("at start"); }, report), 0);
    EXPECT_EQ(RunWithLastChanceReport(app, [] { throw 42; }, report), 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].text, "at start");
    EXPECT_EQ(reports[1].text, "");
    EXPECT_TRUE(reports[0].application_alive && reports[1].application_alive);
}

}  // namespace
}  // namespace ff
