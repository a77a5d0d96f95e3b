#include "link/main_thread.h"

#include <chrono>
#include <thread>

namespace ff {

void MainThread::ServeUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace ff
