#pragma once
// Dispatch queues: the global concurrent queue (an elastic thread pool), the main queue (a FIFO
// run only by whoever runs the main run loop), private serial and concurrent queues, delayed
// work, semaphores, groups and queue timers.
//
// Time: asyncAfter and DispatchSourceTimer follow the main run loop's clock, so a test that
// switches the loop to virtual time (RunLoop::setVirtualTime) gets delayed work at exact virtual
// instants as it pumps the loop. Semaphore and group time-outs are always real time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Types.h"

namespace platform {

namespace dispatch_detail {
struct QueueImpl;
}

// Accepted for the platform's sake; every global queue is the same pool.
enum class QoSClass { Background, Utility, Default, UserInitiated, UserInteractive, Unspecified };

enum class DispatchTimeoutResult { success, timedOut };

// A handle to a queue; copies refer to the same queue.
class DispatchQueue {
  public:
    using Block = std::function<void()>;

    // The main queue: blocks run one at a time, in hand-in order, on the thread that runs
    // RunLoop::main(), and only while it runs.
    static DispatchQueue main();
    // The global concurrent queue. Blocks start in hand-in order and run in parallel.
    static DispatchQueue global(QoSClass qos = QoSClass::Default);

    // A private serial queue: blocks run one at a time, in hand-in order, on pool threads.
    explicit DispatchQueue(std::string label, QoSClass qos = QoSClass::Default);
    static DispatchQueue makeSerial(std::string label, QoSClass qos = QoSClass::Default);
    // A labelled concurrent queue over the global pool.
    static DispatchQueue concurrent(std::string label, QoSClass qos = QoSClass::Default);

    void async(Block block) const;
    // Queues the block once `seconds` have passed on the main run loop's clock.
    void asyncAfter(double seconds, Block block) const;
    // Returns after the block has run. On a serial queue the block runs on the calling thread
    // once the queue is free; called from a block of that same queue it runs in place rather
    // than deadlocking. On the main queue it runs inline on the main thread, else waits until
    // the main loop ran it. On a concurrent queue it runs inline.
    void sync(Block block) const;

    const std::string& label() const;
    bool isMain() const;
    bool operator==(const DispatchQueue& other) const { return impl_ == other.impl_; }

  private:
    explicit DispatchQueue(std::shared_ptr<dispatch_detail::QueueImpl> impl);
    std::shared_ptr<dispatch_detail::QueueImpl> impl_;
    friend class DispatchSourceTimer;
};

// True on the main thread: the process's initial thread, or the thread marked by
// RunLoop::main().setMainThread(), or the thread that last started running the main loop.
bool isMainThread();

// Blocks the calling thread (real time).
void sleepMicros(std::uint64_t microseconds);

class DispatchSemaphore {
  public:
    explicit DispatchSemaphore(Int value = 0);
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    // Returns non-zero when a waiting thread was woken.
    Int signal();
    void wait();
    DispatchTimeoutResult wait(double timeoutSeconds);

  private:
    std::mutex mutex_;  // guards value_ and waiters_ (with cv_)
    std::condition_variable cv_;
    Int value_;
    Int waiters_ = 0;
};

class DispatchGroup {
  public:
    DispatchGroup() = default;
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    // An unbalanced leave is a programming error and aborts.
    void leave();
    void wait();
    DispatchTimeoutResult wait(double timeoutSeconds);
    // Queues `block` on `queue` once every entered task has left (at once when none is in).
    void notify(const DispatchQueue& queue, DispatchQueue::Block block);

  private:
    std::mutex mutex_;  // guards count_ and notifications_ (with cv_)
    std::condition_variable cv_;
    Int count_ = 0;
    std::vector<std::pair<DispatchQueue, DispatchQueue::Block>> notifications_;
};

// A timer whose handler runs on a queue. A resumed timer keeps itself (and its handler) alive
// until it is cancelled or, when one-shot, has fired.
class DispatchSourceTimer : public std::enable_shared_from_this<DispatchSourceTimer> {
  public:
    static std::shared_ptr<DispatchSourceTimer> make(DispatchQueue queue);

    // First fire `deadlineSeconds` from now, then every `repeatingSeconds` (one-shot when
    // <= 0). Missed fires are coalesced into one.
    void schedule(double deadlineSeconds, double repeatingSeconds = 0);
    void setEventHandler(std::function<void()> handler);
    void resume();
    // Idempotent and safe from any thread: no handler starts after it returns (one already
    // running may finish). The handler is released.
    void cancel();
    bool isCancelled() const;

    struct Passkey {
      private:
        Passkey() = default;
        friend class DispatchSourceTimer;
    };
    DispatchSourceTimer(Passkey, DispatchQueue queue);

  private:
    void arm(std::int64_t fireAt, std::uint64_t generation);
    void fire(std::uint64_t generation);

    DispatchQueue queue_;
    mutable std::mutex mutex_;  // guards handler_ and the schedule below
    std::shared_ptr<std::function<void()>> handler_;
    std::int64_t interval_ = 0;
    std::int64_t fireAt_ = 0;
    std::uint64_t generation_ = 0;
    bool scheduled_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
};

// Tuning of the global pool. The pool keeps at least `minThreads` workers once started, adds one
// more whenever queued work has waited `growDelaySeconds` with no worker free and fewer workers
// computing than there are CPUs (workers that block on I/O, children or other queues must not
// starve the rest), never exceeds `maxThreads`, and retires surplus workers idle for
// `idleRetireSeconds`.
struct GlobalPoolSettings {
    int minThreads = 0;  // 0: the number of CPUs this process may run on
    int maxThreads = 512;
    double growDelaySeconds = 0.005;
    double idleRetireSeconds = 10.0;
};
void setGlobalPoolSettings(const GlobalPoolSettings& settings);
GlobalPoolSettings globalPoolSettings();  // minThreads resolved
int globalPoolThreadCount();

}  // namespace platform
