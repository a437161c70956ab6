#pragma once
// A process-wide setting read and replaced from any thread: the value behind its own lock.
// get() hands out a copy; set() puts a new value in and lets the old one go after the lock is
// released, so a value whose destructor takes time (or takes this lock) never runs under it.

#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(m_);
        return value_;
    }

    void set(T value) {
        {
            std::lock_guard<std::mutex> lock(m_);
            std::swap(value_, value);
        }
    }

    // Runs f on the value under the lock, for a read or a change of more than one step.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> lock(m_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> lock(m_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::mutex m_;  // guards value_
    T value_{};
};

}  // namespace platform
