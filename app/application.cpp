/*
 * Keeps exceptions from passing through Qt's event dispatch, which does not support them. A
 * handler's exception is caught in notify, Escape keeps its text and ends the event loop, and
 * RunWithLastChanceReport collects it once the body has returned.
 */
#include "app/application.h"

#include <QMessageBox>
#include <cstdio>
#include <exception>

#include "link/text.h"

namespace ff {

Application::Application(char* program_name)
    : QtArguments(program_name != nullptr ? program_name : const_cast<char*>("flashfeeder")),
      QApplication(QtArguments::argc, QtArguments::argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        Escape(e.what());
    } catch (...) {
        Escape({});
    }
    return false;
}

void Application::Escape(std::string text) {
    // The first text wins: a handler that throws while the loop is ending cannot replace it.
    if (!escaped_) escaped_ = std::move(text);
    // Class scope makes this QCoreApplication::exit, not the C function: exec() returns and the
    // body's locals are still destroyed.
    exit(0);
}

int RunWithLastChanceReport(const Application& app, const std::function<void()>& body,
                            const std::function<void(const std::string& text)>& report) {
    std::optional<std::string> escaped;
    try {
        body();
    } catch (const std::exception& e) {
        escaped = e.what();
    } catch (...) {
        escaped = std::string();
    }
    // An exception from the body itself takes precedence over one kept by notify.
    if (!escaped) escaped = app.escaped();
    if (escaped) {
        try {
            report(*escaped);
        } catch (...) {
            // Nothing is left to report it with.
        }
    }
    return 0;
}

void ShowLastChanceReport(const std::string& text) {
    std::fprintf(stderr, "flashfeeder: %s\n", PrintableText(text).c_str());
    QMessageBox box(QMessageBox::Critical, "Flash Feeder Studio", QString::fromStdString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace ff
