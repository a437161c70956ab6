/*
 * Forwards to RunLoop::main(), so a scope's clock setting applies to pumps made while it lives.
 */
#include "tests/support/MainLoop.h"

#include "Platform/Dispatch/RunLoop.h"

namespace platform::test {

VirtualTimeScope::VirtualTimeScope() {
    RunLoop::main().setVirtualTime(true);
}

VirtualTimeScope::~VirtualTimeScope() {
    // Passes false whatever was set before, so scopes should not be nested.
    RunLoop::main().setVirtualTime(false);
}

bool pumpUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
    return RunLoop::main().runUntil(predicate, timeoutSeconds);
}

void pumpPending() {
    RunLoop::main().runFor(0);
}

}  // namespace platform::test
