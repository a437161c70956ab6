#pragma once
// A countdown of one-second ticks (the tick length is a setting) for one request: after
// `outTime` ticks it calls its handler once, on its own serial queue.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Base/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace quorvex {

using platform::Int;

class TimeCountdown : public std::enable_shared_from_this<TimeCountdown> {
  public:
    using Log = std::function<void(const std::string& line)>;

    // `tickSeconds` is the length of one tick; `log` receives "helpTool<n>" at every tick.
    explicit TimeCountdown(double tickSeconds = 1.0, Log log = nullptr);
    ~TimeCountdown();

    static std::shared_ptr<TimeCountdown> make(double tickSeconds = 1.0, Log log = nullptr);
    // One shared countdown, made on first use.
    static std::shared_ptr<TimeCountdown> shareInstance();

    Int currentTime() const { return currentTime_.load(); }
    void setCurrentTime(Int value) { currentTime_.store(value); }
    Int currentFinder() const { return currentFinder_.load(); }
    void setCurrentFinder(Int value) { currentFinder_.store(value); }

    // Restarts the count: the first tick comes at once, then one per tick length; on the
    // `outTime`-th tick the timer ends and `overTimeHandle` gets currentFinder. Returns at once.
    // The running timer keeps this object alive until then.
    void startTimeOut(Int outTime, std::function<void(Int)> overTimeHandle);

    // True once the last started countdown has run out and its handler has returned (or none
    // was started, or it was cancelled).
    bool hasEnded() const;

    // Ends a running countdown without calling its handler (its client has gone: nobody waits
    // for the answer). Safe from any thread.
    void cancel();

  private:
    void tick(Int outTime, const std::shared_ptr<std::function<void(Int)>>& handler);

    const double tickSeconds_;
    const Log log_;
    std::atomic<Int> currentTime_{0};
    std::atomic<Int> currentFinder_{0};
    mutable std::mutex mutex_;  // guards timer_ and handling_
    std::shared_ptr<platform::DispatchSourceTimer> timer_;
    // Handlers of ended countdowns still running: the countdown has not ended for a caller
    // until its handler is done.
    int handling_ = 0;
    std::optional<platform::DispatchQueue> currentQueue_;
};

}  // namespace quorvex
