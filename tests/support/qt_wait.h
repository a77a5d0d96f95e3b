#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

namespace ff::testing_support {

// Serves the event loop until `done` holds, waking for every event (a write job's main-thread
// calls among them) rather than polling; false after `timeout_ms`.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (elapsed.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace ff::testing_support
