// The main run loop: the main queue's FIFO, timers and the virtual clock's pacing.

#include "Platform/Dispatch/RunLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>

#include "Platform/Dispatch/DispatchInternal.h"

namespace platform {

using namespace dispatch_detail;

namespace {

struct LoopState {
    std::mutex mutex;  // guards incoming and the loop's flags (with cv)
    std::condition_variable cv;
    std::deque<Block> incoming;  // posted by any thread
    std::deque<Block> ready;     // the batch being run; touched only by the running thread
    bool waiting = false;        // the running thread sleeps on cv
    std::atomic<bool> stopRequested{false};
    std::multimap<Nanos, std::shared_ptr<Timer>> timers;
    std::atomic<pid_t> mainTid{0};  // 0: the process's initial thread
};

LoopState& state() {
    static LoopState* s = new LoopState();
    return *s;
}

pid_t currentTid() {
    thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

Nanos earliestTimerLocked(const LoopState& s) {
    return s.timers.empty() ? kForever : s.timers.begin()->first;
}

Nanos saturatingAdd(Nanos a, Nanos b) {
    return b >= kForever - a ? kForever : a + b;
}

// Sleeps on the loop's condition until `until` (steady time) or forever; a poster wakes it.
// With a predicate that other threads may make true without posting anything, it wakes every
// few milliseconds to look again.
void sleepLocked(LoopState& s, std::unique_lock<std::mutex>& lock,
                 std::optional<std::chrono::steady_clock::time_point> until, bool poll) {
    if (poll) {
        auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        if (!until || soon < *until) until = soon;
    }
    s.waiting = true;
    if (until) {
        s.cv.wait_until(lock, *until);
    } else {
        s.cv.wait(lock);
    }
    s.waiting = false;
}

}  // namespace

namespace dispatch_detail {

void postToMainLoop(Block block) {
    LoopState& s = state();
    bool wake;
    {
        std::lock_guard lock(s.mutex);
        s.incoming.push_back(std::move(block));
        // Only the first poster after the loop fell asleep pays for a wake-up.
        wake = s.waiting;
        s.waiting = false;
    }
    if (wake) s.cv.notify_one();
}

void wakeMainLoop() {
    LoopState& s = state();
    bool wake;
    {
        std::lock_guard lock(s.mutex);
        wake = s.waiting;
        s.waiting = false;
    }
    if (wake) s.cv.notify_one();
}

bool isMainThreadNow() {
    pid_t main = state().mainTid.load(std::memory_order_acquire);
    pid_t me = currentTid();
    return main == 0 ? me == ::getpid() : me == main;
}

}  // namespace dispatch_detail

// ---- RunLoop ----

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop();
    return *loop;
}

void RunLoop::run() {
    runImpl(nullptr, kForever, true, Watch::Posted);
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds,
                       Watch watch) {
    if (!predicate) {
        runFor(timeoutSeconds);
        return false;
    }
    if (predicate()) return true;
    Exit exit = runImpl(&predicate, toNanos(timeoutSeconds), false, watch);
    return exit == Exit::Satisfied || predicate();
}

void RunLoop::runFor(double seconds) {
    runImpl(nullptr, toNanos(seconds), false, Watch::Posted);
}

void RunLoop::stop() {
    state().stopRequested.store(true, std::memory_order_release);
    wakeMainLoop();
}

void RunLoop::setMainThread() {
    state().mainTid.store(currentTid(), std::memory_order_release);
}

void RunLoop::setVirtualTime(bool on) {
    Clock::shared().setVirtual(on);
    Scheduler::shared().clockChanged();
    wakeMainLoop();
}

bool RunLoop::isVirtualTime() const {
    return Clock::shared().isVirtual();
}

double RunLoop::now() const {
    return static_cast<double>(Clock::shared().now()) / 1e9;
}

void RunLoop::add(const std::shared_ptr<Timer>& timer, RunLoopMode /*mode*/) {
    if (!timer) return;
    LoopState& s = state();
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        std::lock_guard timerLock(timer->mutex_);
        if (!timer->valid_ || timer->scheduled_) return;
        Nanos at = saturatingAdd(Clock::shared().now(), timer->interval_);
        timer->slot_ = s.timers.emplace(at, timer);
        timer->fireAt_ = at;
        timer->scheduled_ = true;
        wake = s.waiting;
        s.waiting = false;
    }
    if (wake) s.cv.notify_one();
}

bool RunLoop::fireNextDueTimer(Nanos passNow) {
    LoopState& s = state();
    std::shared_ptr<Timer> timer;
    Nanos firedAt;
    {
        std::lock_guard lock(s.mutex);
        if (s.timers.empty() || s.timers.begin()->first > passNow) return false;
        firedAt = s.timers.begin()->first;
        timer = std::move(s.timers.begin()->second);
        s.timers.erase(s.timers.begin());
        timer->scheduled_ = false;
    }
    std::shared_ptr<Timer::Action> action;
    {
        std::lock_guard lock(timer->mutex_);
        if (!timer->valid_) return true;
        action = timer->action_;
    }
    if (action && *action) (*action)(*timer);
    if (!timer->repeats_) {
        timer->invalidate();
        return true;
    }
    // Next fire on the timer's own schedule; fires missed while the loop was busy fold into one.
    Nanos now = Clock::shared().now();
    Nanos next = saturatingAdd(firedAt, timer->interval_);
    if (next <= now) next = firedAt + ((now - firedAt) / timer->interval_ + 1) * timer->interval_;
    {
        std::lock_guard lock(s.mutex);
        std::lock_guard timerLock(timer->mutex_);
        if (timer->valid_ && !timer->scheduled_) {
            timer->slot_ = s.timers.emplace(next, timer);
            timer->fireAt_ = next;
            timer->scheduled_ = true;
        }
    }
    return true;
}

RunLoop::Exit RunLoop::runImpl(const std::function<bool()>* predicate, Nanos duration,
                               bool forever, Watch watch) {
    LoopState& s = state();
    {
        // Also orders this run's use of `ready` after a previous run on another thread.
        std::lock_guard lock(s.mutex);
        if (s.stopRequested.exchange(false)) return Exit::Stopped;
    }
    struct ExitFence {
        LoopState& s;
        ~ExitFence() { std::lock_guard lock(s.mutex); }
    } fence{s};
    if (!isMainThreadNow()) s.mainTid.store(currentTid(), std::memory_order_release);

    Clock& clock = Clock::shared();
    const bool poll = predicate != nullptr && watch == Watch::Poll;
    const Nanos deadline = forever ? kForever : saturatingAdd(clock.now(), duration);
    const Nanos realCap = forever ? kForever : saturatingAdd(Clock::steadyNow(), duration);
    auto finished = [&]() -> std::optional<Exit> {
        if (s.stopRequested.load(std::memory_order_acquire) && s.stopRequested.exchange(false)) {
            return Exit::Stopped;
        }
        if (predicate && (*predicate)()) return Exit::Satisfied;
        return std::nullopt;
    };

    for (;;) {
        // The blocks posted so far, as one batch; later posts wait for the next pass, so
        // timers are not starved by blocks that post blocks.
        if (s.ready.empty()) {
            std::lock_guard lock(s.mutex);
            s.ready.swap(s.incoming);
        }
        while (!s.ready.empty()) {
            Block block = std::move(s.ready.front());
            s.ready.pop_front();
            block();
            block = nullptr;
            if (auto exit = finished()) return *exit;
        }

        const Nanos passNow = clock.now();
        while (fireNextDueTimer(passNow)) {
            if (auto exit = finished()) return *exit;
        }
        if (auto exit = finished()) return *exit;
        if (clock.now() >= deadline) return Exit::TimedOut;

        std::unique_lock lock(s.mutex);
        if (!s.incoming.empty() || s.stopRequested.load()) continue;

        if (!clock.isVirtual()) {
            Nanos wake = std::min(deadline, earliestTimerLocked(s));
            sleepLocked(s, lock,
                        wake >= kForever ? std::nullopt : std::optional(clock.toSteady(wake)),
                        poll);
            continue;
        }

        // Virtual time moves only while nothing else can happen: no block queued here and no
        // work queued or running on the pool.
        if (Pool::shared().outstanding() == 0) {
            lock.unlock();
            std::optional<Nanos> delayed = Scheduler::shared().nextDeadline();
            lock.lock();
            if (!s.incoming.empty() || s.stopRequested.load()) continue;
            if (Pool::shared().outstanding() == 0) {
                Nanos next = std::min(delayed.value_or(kForever), earliestTimerLocked(s));
                if (next < kForever && next <= deadline) {
                    lock.unlock();
                    clock.advanceTo(next);
                    Scheduler::shared().releaseDue(clock.now());
                    continue;
                }
                if (!predicate && !forever) {
                    lock.unlock();
                    clock.advanceTo(deadline);
                    continue;
                }
            }
        }
        // Work elsewhere, or a predicate that other threads may make true: wait in real time,
        // at most as long as the run may last.
        if (Clock::steadyNow() >= realCap) return Exit::TimedOut;
        sleepLocked(s, lock,
                    realCap >= kForever ? std::nullopt
                                        : std::optional(std::chrono::steady_clock::time_point(
                                              std::chrono::nanoseconds(realCap))),
                    poll);
    }
}

// ---- Timer ----

Timer::Timer(Passkey, std::int64_t interval, bool repeats, Action action)
    : interval_(interval),
      repeats_(repeats),
      action_(std::make_shared<Action>(std::move(action))) {}

std::shared_ptr<Timer> Timer::make(double interval, bool repeats, Action action) {
    constexpr Nanos kShortest = 100'000;  // 0.1 ms
    Nanos ns = std::max(toNanos(interval), kShortest);
    return std::make_shared<Timer>(Passkey{}, ns, repeats, std::move(action));
}

std::shared_ptr<Timer> Timer::scheduledRepeating(double interval, Action action) {
    auto timer = make(interval, true, std::move(action));
    RunLoop::main().add(timer, RunLoopMode::Default);
    return timer;
}

std::shared_ptr<Timer> Timer::scheduledOnce(double delay, Action action) {
    auto timer = make(delay, false, std::move(action));
    RunLoop::main().add(timer, RunLoopMode::Default);
    return timer;
}

void Timer::invalidate() {
    std::shared_ptr<Action> action;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        valid_ = false;
        action = std::move(action_);
    }
    std::shared_ptr<Timer> slot;
    {
        LoopState& s = state();
        std::lock_guard lock(s.mutex);
        if (scheduled_) {
            slot = std::move(slot_->second);
            s.timers.erase(slot_);
            scheduled_ = false;
        }
    }
    // The action and the loop's reference go here, outside the locks; nothing touches *this
    // after `slot` is released.
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

double Timer::timeInterval() const {
    return static_cast<double>(interval_) / 1e9;
}

}  // namespace platform
