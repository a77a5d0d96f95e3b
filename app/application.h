#pragma once

#include <QApplication>
#include <functional>
#include <optional>
#include <string>

namespace ff {

namespace detail {
// Held before the application object is built, and for as long as it lives, as Qt requires.
struct QtArguments {
    explicit QtArguments(char* program_name) : argv{program_name, nullptr} {}
    int argc = 1;
    char* argv[2];
};
}  // namespace detail

// The window program's application object. Qt is given the program's name only: its own options
// (-platform, -stylesheet, -qwindowtitle, -qwindowgeometry and the rest) are neither acted on nor
// taken away from the program's arguments, which are read as the program's own; the platform
// comes from the environment (QT_QPA_PLATFORM).
class Application final : private detail::QtArguments, public QApplication {
public:
    explicit Application(char* program_name);

    // An exception thrown out of an event handler ends the event loop, not the program: its text
    // is kept for the last-chance report.
    bool notify(QObject* receiver, QEvent* event) override;
    const std::optional<std::string>& escaped() const { return escaped_; }

private:
    void Escape(std::string text);

    std::optional<std::string> escaped_;
};

// Runs the program's body (the window and its event loop). An exception that escapes it, or that
// ended the event loop, is shown by `report` while the application object still lives. The result
// is 0 in every case.
int RunWithLastChanceReport(const Application& app, const std::function<void()>& body,
                            const std::function<void(const std::string& text)>& report);

// The last-chance report: a message box titled as the window, showing the text as plain text; the
// text also goes to standard error, where it survives a box that cannot be shown.
void ShowLastChanceReport(const std::string& text);

}  // namespace ff
