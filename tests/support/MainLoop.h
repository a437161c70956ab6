#pragma once
// Helpers for tests that pump the main run loop from the test's thread.

#include <functional>

namespace platform::test {

// Virtual run-loop time for the lifetime of the object (see RunLoop::setVirtualTime).
class VirtualTimeScope {
  public:
    VirtualTimeScope();
    ~VirtualTimeScope();
    VirtualTimeScope(const VirtualTimeScope&) = delete;
    VirtualTimeScope& operator=(const VirtualTimeScope&) = delete;
};

// Pumps the main loop until `predicate` holds; false after `timeoutSeconds`.
bool pumpUntil(const std::function<bool()>& predicate, double timeoutSeconds = 10.0);

// Runs the main-queue blocks and due timers already pending, without waiting.
void pumpPending();

}  // namespace platform::test
