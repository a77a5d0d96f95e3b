#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "device/device_view.h"
#include "device/session_events.h"

namespace ff {

// Runs `pass` on a thread of its own and serves the calling thread's events until it has ended,
// so that the window goes on drawing and answering through every pause and wait of the pass.
// Returns only once the pass has ended, also when the application was asked to quit meanwhile.
// An exception thrown by the pass is thrown again here.
void RunServingEvents(const std::function<void()>& pass);

// The window's events and device view as a pass on another thread reaches them: each call is
// made on the window's thread, the pass waiting for it, so that the window sees the calls one at
// a time and in the order the pass makes them. Called on the window's thread, a call is made at
// once.
class OnWindowThread final : public SessionEvents, public DeviceView {
public:
    OnWindowThread(QObject& window, SessionEvents& events, DeviceView& view)
        : window_(window), events_(events), view_(view) {}

    void OnLogLine(const LogLineEvent& e) override;
    void OnReport(const ReportEvent& e) override;
    void OnWorkerLine(const WorkerLineEvent& e) override;
    void OnProgress(const ProgressEvent& e) override;
    void OnStage(const StageEvent& e) override;
    void OnIdentified(const IdentifiedEvent& e) override;
    void OnResult(const ResultEvent& e) override;
    void ShowDevice(const std::string& serial, const std::string& device_version,
                    const std::string& loader_version) override;
    void SetWriteEnabled(bool enabled) override;
    void ClearMessageLine() override;
    void ClickWrite() override;

private:
    void Call(const std::function<void()>& fn);

    QObject& window_;
    SessionEvents& events_;
    DeviceView& view_;
};

}  // namespace ff
