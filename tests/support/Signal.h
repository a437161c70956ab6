#pragma once
// Waiting in tests for what other threads or processes bring about. The limits are generous and
// only guard against a hang: they never decide whether a test passes on time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace testsupport {

// A condition other threads make true, changed and waited on under one lock.
class Signal {
  public:
    // Notifies under the lock: a waiter may destroy this object as soon as it wakes.
    void update(const std::function<void()>& change) {
        std::lock_guard<std::mutex> lock(m_);
        change();
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, limit, done);
    }
    std::mutex& mutex() { return m_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
};

// Polls a condition nothing notifies of (a file appearing, another process's state).
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testsupport
