// Queues, semaphores, groups and queue timers.

#include "Platform/Dispatch/Dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "Platform/Dispatch/DispatchInternal.h"

namespace platform {

using namespace dispatch_detail;

namespace {

// ---- Queue kinds ----

struct MainQueueImpl final : QueueImpl {
    MainQueueImpl() : QueueImpl("main") {}
    bool isMain() const override { return true; }
    void async(Block block) override { postToMainLoop(std::move(block)); }
    void sync(Block block) override {
        if (isMainThreadNow()) {
            block();
            return;
        }
        struct Wait {
            std::mutex mutex;  // guards done and error (with cv)
            std::condition_variable cv;
            bool done = false;
            std::exception_ptr error;
        } wait;
        postToMainLoop([&wait, &block] {
            try {
                block();
            } catch (...) {
                wait.error = std::current_exception();
            }
            // Notified under the lock: the waiter cannot return and free `wait` before.
            std::lock_guard lock(wait.mutex);
            wait.done = true;
            wait.cv.notify_one();
        });
        std::unique_lock lock(wait.mutex);
        wait.cv.wait(lock, [&wait] { return wait.done; });
        if (wait.error) std::rethrow_exception(wait.error);
    }
};

struct ConcurrentQueueImpl final : QueueImpl {
    using QueueImpl::QueueImpl;
    void async(Block block) override { Pool::shared().submit(std::move(block)); }
    void sync(Block block) override { block(); }
};

class SerialQueueImpl;

// Serial queues the calling thread currently owns (it is running one of their blocks).
thread_local std::vector<const SerialQueueImpl*> tOwnedQueues;

struct OwnerScope {
    explicit OwnerScope(const SerialQueueImpl* queue) { tOwnedQueues.push_back(queue); }
    ~OwnerScope() { tOwnedQueues.pop_back(); }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;
};

// A strand on the pool. One thread at a time is active on the queue (a drain job or a sync
// caller) and runs its blocks in FIFO order. A waiting sync caller that finds the queue idle
// runs the blocks queued ahead of it itself: when every pool worker is such a caller, a drain
// job queued behind them on the pool would never start.
class SerialQueueImpl final : public QueueImpl,
                              public std::enable_shared_from_this<SerialQueueImpl> {
  public:
    using QueueImpl::QueueImpl;

    void async(Block block) override {
        bool start;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(Item{std::move(block), nullptr});
            start = handOnLocked();
        }
        if (start) scheduleDrain();
    }

    void sync(Block block) override {
        if (std::find(tOwnedQueues.begin(), tOwnedQueues.end(), this) != tOwnedQueues.end()) {
            block();  // a block of this queue is below us on this thread
            return;
        }
        {
            std::unique_lock lock(mutex_);
            if (!active_ && items_.empty()) {
                active_ = true;
            } else {
                Waiter waiter;
                items_.push_back(Item{nullptr, &waiter});
                waiters_.push_back(&waiter);
                handOnLocked();  // never asks for a drain: there is a waiter
                waiter.cv.wait(lock, [&] { return waiter.granted || (waiter.woken && !active_); });
                if (!waiter.granted) {
                    active_ = true;
                    runAheadOf(&waiter, lock);
                }
            }
        }
        struct Release {
            SerialQueueImpl* queue;
            ~Release() { queue->release(); }
        } release{this};
        OwnerScope scope(this);
        block();
    }

  private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;  // the queue was handed to this caller
        bool woken = false;    // the queue went idle with this caller first in line
    };
    struct Item {
        Block block;
        Waiter* waiter = nullptr;
    };
    static constexpr int kBatch = 64;

    // An escaping exception ends the process, as it does on a pool worker.
    void runBlock(Block& block) noexcept {
        OwnerScope scope(this);
        block();
        block = nullptr;  // what the block captured goes outside the lock
    }

    // With the queue idle and work queued, wakes the first sync caller in line, or else asks
    // for a drain job (true: the caller schedules it). Notified under the lock, since a waiter
    // lives on its stack.
    bool handOnLocked() {
        if (active_ || items_.empty()) return false;
        if (!waiters_.empty()) {
            waiters_.front()->woken = true;
            waiters_.front()->cv.notify_one();
            return false;
        }
        if (drainPending_) return false;
        drainPending_ = true;
        return true;
    }

    // The active sync caller runs what is queued ahead of its own place. Only blocks are ahead
    // of it: it is the first waiter in line.
    void runAheadOf(Waiter* waiter, std::unique_lock<std::mutex>& lock) {
        for (;;) {
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.waiter) {
                waiters_.pop_front();
                if (item.waiter == waiter) return;
                // Not reached while FIFO order holds; hand on rather than run out of turn.
                item.waiter->granted = true;
                item.waiter->cv.notify_one();
                waiter->cv.wait(lock, [&] { return waiter->granted; });
                return;
            }
            lock.unlock();
            runBlock(item.block);
            lock.lock();
        }
    }

    void scheduleDrain() {
        Pool::shared().submit([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        std::unique_lock lock(mutex_);
        drainPending_ = false;
        if (active_ || items_.empty()) return;  // a sync caller took the work
        active_ = true;
        for (int n = 0; n < kBatch; ++n) {
            if (items_.empty()) {
                active_ = false;
                return;
            }
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.waiter) {
                // Hand the queue to the sync caller; it stays active.
                waiters_.pop_front();
                item.waiter->granted = true;
                item.waiter->cv.notify_one();
                return;
            }
            lock.unlock();
            runBlock(item.block);
            lock.lock();
        }
        active_ = false;  // lets other pool work in between
        const bool start = handOnLocked();
        lock.unlock();
        if (start) scheduleDrain();
    }

    void release() {
        bool start;
        {
            std::lock_guard lock(mutex_);
            active_ = false;
            start = handOnLocked();
        }
        if (start) scheduleDrain();
    }

    std::mutex mutex_;  // guards items_, waiters_ and active_
    std::deque<Item> items_;
    std::deque<Waiter*> waiters_;  // the sync callers among items_, in the same order
    bool active_ = false;
    bool drainPending_ = false;  // a drain job is on the pool and has not started
};

std::shared_ptr<QueueImpl> newSerialImpl(std::string label) {
    return std::make_shared<SerialQueueImpl>(std::move(label));
}

}  // namespace

// ---- DispatchQueue ----

DispatchQueue::DispatchQueue(std::shared_ptr<QueueImpl> impl) : impl_(std::move(impl)) {}

DispatchQueue::DispatchQueue(std::string label, QoSClass /*qos*/)
    : impl_(newSerialImpl(std::move(label))) {}

DispatchQueue DispatchQueue::main() {
    static auto* impl = new std::shared_ptr<QueueImpl>(std::make_shared<MainQueueImpl>());
    return DispatchQueue(*impl);
}

DispatchQueue DispatchQueue::global(QoSClass /*qos*/) {
    static auto* impl =
        new std::shared_ptr<QueueImpl>(std::make_shared<ConcurrentQueueImpl>("global"));
    return DispatchQueue(*impl);
}

DispatchQueue DispatchQueue::makeSerial(std::string label, QoSClass qos) {
    return DispatchQueue(std::move(label), qos);
}

DispatchQueue DispatchQueue::concurrent(std::string label, QoSClass /*qos*/) {
    return DispatchQueue(std::make_shared<ConcurrentQueueImpl>(std::move(label)));
}

void DispatchQueue::async(Block block) const {
    impl_->async(std::move(block));
}

void DispatchQueue::asyncAfter(double seconds, Block block) const {
    Nanos deadline = Clock::shared().now() + toNanos(seconds);
    Scheduler::shared().add(deadline, [impl = impl_, block = std::move(block)]() mutable {
        impl->async(std::move(block));
    });
}

void DispatchQueue::sync(Block block) const {
    impl_->sync(std::move(block));
}

const std::string& DispatchQueue::label() const {
    return impl_->label;
}

bool DispatchQueue::isMain() const {
    return impl_->isMain();
}

bool isMainThread() {
    return isMainThreadNow();
}

void sleepMicros(std::uint64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// ---- DispatchSemaphore ----

DispatchSemaphore::DispatchSemaphore(Int value) : value_(value) {}

Int DispatchSemaphore::signal() {
    std::lock_guard lock(mutex_);
    ++value_;
    if (waiters_ > 0) {
        cv_.notify_one();
        return 1;
    }
    return 0;
}

void DispatchSemaphore::wait() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    cv_.wait(lock, [this] { return value_ > 0; });
    --waiters_;
    --value_;
}

DispatchTimeoutResult DispatchSemaphore::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    bool ok = cv_.wait_for(lock, std::chrono::nanoseconds(toNanos(timeoutSeconds)),
                           [this] { return value_ > 0; });
    --waiters_;
    if (!ok) return DispatchTimeoutResult::timedOut;
    --value_;
    return DispatchTimeoutResult::success;
}

// ---- DispatchGroup ----

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<std::pair<DispatchQueue, DispatchQueue::Block>> ready;
    {
        std::lock_guard lock(mutex_);
        if (count_ <= 0) {
            std::fprintf(stderr, "DispatchGroup: unbalanced leave()\n");
            std::abort();
        }
        if (--count_ > 0) return;
        ready.swap(notifications_);
        cv_.notify_all();
    }
    for (auto& [queue, block] : ready) queue.async(std::move(block));
}

void DispatchGroup::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

DispatchTimeoutResult DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    bool ok = cv_.wait_for(lock, std::chrono::nanoseconds(toNanos(timeoutSeconds)),
                           [this] { return count_ == 0; });
    return ok ? DispatchTimeoutResult::success : DispatchTimeoutResult::timedOut;
}

void DispatchGroup::notify(const DispatchQueue& queue, DispatchQueue::Block block) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            notifications_.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

// ---- DispatchSourceTimer ----

std::shared_ptr<DispatchSourceTimer> DispatchSourceTimer::make(DispatchQueue queue) {
    return std::make_shared<DispatchSourceTimer>(Passkey{}, std::move(queue));
}

DispatchSourceTimer::DispatchSourceTimer(Passkey, DispatchQueue queue) : queue_(std::move(queue)) {}

void DispatchSourceTimer::schedule(double deadlineSeconds, double repeatingSeconds) {
    Nanos fireAt;
    std::uint64_t generation;
    bool shouldArm;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        interval_ = repeatingSeconds > 0 ? std::max<Nanos>(toNanos(repeatingSeconds), 1) : 0;
        fireAt_ = Clock::shared().now() + toNanos(deadlineSeconds);
        scheduled_ = true;
        generation = ++generation_;  // drops a fire already on its way
        fireAt = fireAt_;
        shouldArm = resumed_;
    }
    if (shouldArm) arm(fireAt, generation);
}

void DispatchSourceTimer::setEventHandler(std::function<void()> handler) {
    std::shared_ptr<std::function<void()>> old;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        old = std::move(handler_);
        handler_ = std::make_shared<std::function<void()>>(std::move(handler));
    }
}

void DispatchSourceTimer::resume() {
    Nanos fireAt;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || cancelled_) return;
        resumed_ = true;
        if (!scheduled_) return;
        fireAt = fireAt_;
        generation = generation_;
    }
    arm(fireAt, generation);
}

void DispatchSourceTimer::arm(std::int64_t fireAt, std::uint64_t generation) {
    Scheduler::shared().add(fireAt, [self = shared_from_this(), generation] {
        self->queue_.impl_->async([self, generation] { self->fire(generation); });
    });
}

void DispatchSourceTimer::fire(std::uint64_t generation) {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_) return;
        handler = handler_;
        if (interval_ > 0) {
            Nanos now = Clock::shared().now();
            Nanos next = fireAt_ + interval_;
            if (next <= now) next = fireAt_ + ((now - fireAt_) / interval_ + 1) * interval_;
            fireAt_ = next;
        } else {
            scheduled_ = false;
        }
    }
    if (handler && *handler) (*handler)();
    Nanos next;
    {
        // Armed again only after the handler, so ticks of one timer never overlap.
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_ || interval_ == 0) return;
        next = fireAt_;
    }
    arm(next, generation);
}

void DispatchSourceTimer::cancel() {
    std::shared_ptr<std::function<void()>> old;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        ++generation_;
        old = std::move(handler_);
    }
}

bool DispatchSourceTimer::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// ---- Pool settings ----

void setGlobalPoolSettings(const GlobalPoolSettings& settings) {
    Pool::shared().configure(settings);
}

GlobalPoolSettings globalPoolSettings() {
    return Pool::shared().settings();
}

int globalPoolThreadCount() {
    return Pool::shared().threadCount();
}

}  // namespace platform
