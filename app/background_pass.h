#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "device/reports.h"

namespace ff {

// Runs `pass` on a thread of its own and serves the calling thread's events until it has ended,
// so that the window goes on drawing and answering through every pause and wait of the pass.
// Returns only once the pass has ended, also when the application was asked to quit meanwhile.
// An exception thrown by the pass is thrown again here.
void RunServingEvents(const std::function<void()>& pass);

// The window's reports and device view as a pass on another thread reaches them: each call is
// made on the window's thread, the pass waiting for it, so that the window sees the calls one at
// a time and in the order the pass makes them. Called on the window's thread, a call is made at
// once.
class OnWindowThread final : public Reports, public DeviceView {
public:
    OnWindowThread(QObject& window, Reports& reports, DeviceView& view)
        : window_(window), reports_(reports), view_(view) {}

    void AddLog(const std::string& line) override;
    void ReportError(const std::string& text) override;
    void ReportMessage(const std::string& text, bool is_error) override;
    void ShowDevice(const std::string& serial, const std::string& device_version,
                    const std::string& loader_version) override;
    void SetWriteEnabled(bool enabled) override;
    void ClearMessageLine() override;
    void ClickWrite() override;

private:
    void Call(const std::function<void()>& fn);

    QObject& window_;
    Reports& reports_;
    DeviceView& view_;
};

}  // namespace ff
