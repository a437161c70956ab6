#pragma once
// One value that a library completion hands over from any thread, waited for on the main loop.

#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"

namespace host {

template <class T>
class Awaited {
  public:
    // The first value counts.
    void set(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
        }
        platform::DispatchQueue::main().async([] {});  // wakes the loop
    }
    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_.has_value();
    }
    // Runs the main loop until the value has come.
    T wait() {
        platform::RunLoop& loop = platform::RunLoop::main();
        loop.setMainThread();
        loop.runUntil([this] { return done(); }, 365.0 * 24 * 3600,
                      platform::RunLoop::Watch::Posted);
        std::lock_guard<std::mutex> lock(mutex_);
        return *value_;
    }

  private:
    mutable std::mutex mutex_;  // guards value_
    std::optional<T> value_;
};

}  // namespace host
