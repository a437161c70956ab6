#pragma once
// The main run loop and its timers.
//
// The loop runs main-queue blocks and timers, in the default mode, on the thread that drives it:
// the host's main thread, or a test pumping it with runUntil/runFor. Runs may nest (a block may
// pump the loop); the innermost run serves the queue in the same FIFO order.
//
// Clock: real (monotonic) time by default. In virtual time, which tests switch on, the clock
// stands still while anything is pending: main-queue blocks, or work queued or running on the
// global pool (serial queues included). Once all of that is idle the loop jumps the clock
// straight to the next timer fire or delayed dispatch block. So "ten ticks of 0.1 s" take no
// wall time and land on exact instants (times are whole nanoseconds).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

class Timer;

enum class RunLoopMode { Default, Common };

class RunLoop {
  public:
    static RunLoop& main();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs until stop().
    void run();
    // How a run learns that its predicate may hold now.
    enum class Watch {
        // Other threads may make it true without a word: looked at every few milliseconds.
        Poll,
        // It changes only in the loop's own blocks and timers (a thread that makes it true
        // posts a block, an empty one will do): the loop sleeps until there is work.
        Posted,
    };
    // Runs until `predicate` holds (true) or `timeoutSeconds` have passed on the loop's clock,
    // or stop() (false). The predicate is checked first and after every block and timer.
    // In virtual time a run that finds nothing scheduled before its end still waits up to
    // `timeoutSeconds` of real time for other threads to post work.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds,
                  Watch watch = Watch::Poll);
    // Runs for `seconds` on the loop's clock (or until stop()).
    void runFor(double seconds);
    // Ends the innermost current run. When no run is active, the next one returns at once.
    // Safe from any thread.
    void stop();

    // Schedules `timer` (first fire one interval from now). Safe from any thread; a timer that
    // is already scheduled or was invalidated is left as it is. Both modes fire, since the loop
    // only runs in the default mode.
    void add(const std::shared_ptr<Timer>& timer, RunLoopMode mode = RunLoopMode::Default);

    // Marks the calling thread as the main thread (see isMainThread()).
    void setMainThread();

    // Switches between real and virtual time. The clock stays continuous across a switch, so
    // scheduled timers keep their place.
    void setVirtualTime(bool on);
    bool isVirtualTime() const;
    // Seconds on the loop's clock (monotonic, arbitrary origin).
    double now() const;

  private:
    RunLoop() = default;
    enum class Exit { Stopped, Satisfied, TimedOut };
    Exit runImpl(const std::function<bool()>* predicate, std::int64_t duration, bool forever,
                 Watch watch);
    bool fireNextDueTimer(std::int64_t passNow);
};

// A timer on the main run loop. It holds its action, and whatever the action captures, until it
// is invalidated (a one-shot timer invalidates itself after firing).
class Timer : public std::enable_shared_from_this<Timer> {
  public:
    using Action = std::function<void(Timer&)>;

    // Not yet scheduled: hand it to RunLoop::add. An interval of 0 or less means 0.1 ms.
    static std::shared_ptr<Timer> make(double interval, bool repeats, Action action);
    // Made and added to the main run loop in the default mode.
    static std::shared_ptr<Timer> scheduledRepeating(double interval, Action action);
    static std::shared_ptr<Timer> scheduledOnce(double delay, Action action);

    // Idempotent and safe from any thread: once it returns no tick starts (a tick already
    // running may finish). The action is released.
    void invalidate();
    bool isValid() const;
    double timeInterval() const;
    bool repeats() const { return repeats_; }

    struct Passkey {
      private:
        Passkey() = default;
        friend class Timer;
    };
    Timer(Passkey, std::int64_t interval, bool repeats, Action action);

  private:
    friend class RunLoop;

    const std::int64_t interval_;  // nanoseconds
    const bool repeats_;
    mutable std::mutex mutex_;  // guards valid_ and action_
    bool valid_ = true;
    std::shared_ptr<Action> action_;

    // Guarded by the run loop's mutex.
    bool scheduled_ = false;
    std::int64_t fireAt_ = 0;
    std::multimap<std::int64_t, std::shared_ptr<Timer>>::iterator slot_;
};

}  // namespace platform
