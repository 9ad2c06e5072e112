// googletest's Notification needs std::mutex, which the win32 thread model of MinGW-w64 lacks. Only
// googletest's own thread tests use it; a flag that the waiter polls is enough for them.
#pragma once

#include <atomic>

namespace testing {
namespace internal {

class Notification {
  public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { notified.store(true); }
    void WaitForNotification() {
        while (!notified.load()) {
        }
    }

  private:
    std::atomic<bool> notified{false};
};

} // namespace internal
} // namespace testing
