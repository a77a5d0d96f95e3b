#include "app/background_pass.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <exception>
#include <thread>

namespace ff {

void RunServingEvents(const std::function<void()>& pass) {
    std::atomic<bool> ended{false};
    std::exception_ptr thrown;
    // Lives on this thread: the pass's end is posted to it, which wakes the wait below.
    QObject waker;
    std::thread thread([&] {
        try {
            pass();
        } catch (...) {
            thrown = std::current_exception();
        }
        ended.store(true, std::memory_order_release);
        QMetaObject::invokeMethod(&waker, [] {}, Qt::QueuedConnection);
    });
    // Events, not a nested event loop: a request to quit ends event loops, and the pass must
    // still be served until it has ended.
    while (!ended.load(std::memory_order_acquire)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    thread.join();
    if (thrown) std::rethrow_exception(thrown);
}

void OnWindowThread::Call(const std::function<void()>& fn) {
    if (QThread::currentThread() == window_.thread()) {
        fn();
        return;
    }
    // Qt's hand-over is hidden from the thread sanitizer: these two flags show it that what the
    // pass did comes before the call, and the call before what the pass does next.
    std::atomic<bool> handed{false};
    std::atomic<bool> served{false};
    handed.store(true, std::memory_order_release);
    QMetaObject::invokeMethod(
        &window_,
        [&] {
            static_cast<void>(handed.load(std::memory_order_acquire));
            fn();
            served.store(true, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    static_cast<void>(served.load(std::memory_order_acquire));
}

void OnWindowThread::OnLogLine(const LogLineEvent& e) {
    Call([&] { events_.OnLogLine(e); });
}

void OnWindowThread::OnReport(const ReportEvent& e) {
    Call([&] { events_.OnReport(e); });
}

void OnWindowThread::OnWorkerLine(const WorkerLineEvent& e) {
    Call([&] { events_.OnWorkerLine(e); });
}

void OnWindowThread::OnProgress(const ProgressEvent& e) {
    Call([&] { events_.OnProgress(e); });
}

void OnWindowThread::OnStage(const StageEvent& e) {
    Call([&] { events_.OnStage(e); });
}

void OnWindowThread::OnIdentified(const IdentifiedEvent& e) {
    Call([&] { events_.OnIdentified(e); });
}

void OnWindowThread::OnResult(const ResultEvent& e) {
    Call([&] { events_.OnResult(e); });
}

void OnWindowThread::ShowDevice(const std::string& serial, const std::string& device_version,
                                const std::string& loader_version) {
    Call([&] { view_.ShowDevice(serial, device_version, loader_version); });
}

void OnWindowThread::SetWriteEnabled(bool enabled) {
    Call([&] { view_.SetWriteEnabled(enabled); });
}

void OnWindowThread::ClearMessageLine() {
    Call([&] { view_.ClearMessageLine(); });
}

void OnWindowThread::ClickWrite() {
    Call([&] { view_.ClickWrite(); });
}

}  // namespace ff
