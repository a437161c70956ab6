/*
 * Polls a condition every 5 ms until it holds or the limit passes, with one last check after the
 * deadline.
 */
#include "tests/support/Signal.h"

#include <thread>

namespace testsupport {

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
