#pragma once
// Shared machinery of the dispatch stand-in: the loop clock, the global pool, the scheduler of
// delayed work and the queue implementations. Not for use outside Platform/Dispatch.

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/Dispatch.h"

namespace platform::dispatch_detail {

using Nanos = std::int64_t;
using Block = std::function<void()>;
constexpr Nanos kForever = INT64_MAX / 4;

// Seconds to whole nanoseconds; negative and NaN give 0, huge values saturate.
Nanos toNanos(double seconds);

// The run loop's clock: steady time plus an offset, or a virtual instant.
class Clock {
  public:
    static Clock& shared();
    Nanos now() const;
    bool isVirtual() const { return virtual_.load(std::memory_order_acquire); }
    void setVirtual(bool on);
    void advanceTo(Nanos t);  // virtual time only; never backwards
    // The steady-clock instant at which real loop time reaches `t`.
    std::chrono::steady_clock::time_point toSteady(Nanos t) const;
    static Nanos steadyNow();

  private:
    mutable std::mutex mutex_;  // guards offset_ and virtualNow_
    std::atomic<bool> virtual_{false};
    Nanos offset_ = 0;
    Nanos virtualNow_ = 0;
};

class Pool {
  public:
    static Pool& shared();
    void submit(Block block);
    // Blocks queued or running.
    std::size_t outstanding() const { return outstanding_.load(std::memory_order_acquire); }
    int threadCount();
    void configure(const GlobalPoolSettings& settings);
    GlobalPoolSettings settings();

  private:
    // A running worker's CPU clock, for telling a worker that computes from one that waits.
    struct Worker {
        clockid_t clock{};
        bool hasClock = false;
        long tid = 0;
        std::int64_t cpuSeen = -1;
    };
    // CPU time within one grow delay that marks a worker as computing rather than waiting: well
    // above what a waiting thread's wake-ups cost, well below a busy one's share on a loaded core.
    static constexpr std::int64_t kComputingNanos = 200'000;
    static std::int64_t cpuNanos(const Worker& worker);
    static bool runnable(const Worker& worker);

    Pool();
    void spawnLocked();
    void wakeWorkerLocked(bool& notify);
    bool alertManagerLocked();
    void workerMain();
    void managerMain();

    std::mutex mutex_;  // guards tasks_ and the pool's counts (with both cvs)
    std::condition_variable workCv_;
    std::condition_variable managerCv_;
    std::deque<Block> tasks_;
    std::list<Worker> workers_;  // each erased by its own thread as it retires
    int threads_ = 0;
    int idle_ = 0;        // waiting workers not yet claimed by a hand-in
    int wakeTokens_ = 0;  // claims not yet picked up
    bool managerStarted_ = false;
    bool managerWatching_ = false;
    std::uint64_t dequeues_ = 0;  // blocks taken by workers, for spotting a stalled pool
    std::atomic<std::size_t> outstanding_{0};
    GlobalPoolSettings settings_;
    std::uint64_t settingsGeneration_ = 0;
};

// Delayed work, released at instants of the loop clock.
class Scheduler {
  public:
    static Scheduler& shared();
    void add(Nanos deadline, Block release);
    std::optional<Nanos> nextDeadline();
    // Runs the release of every entry due at `now`, in deadline order.
    void releaseDue(Nanos now);
    void clockChanged();

  private:
    void threadMain();
    void releaseDueLocked(Nanos now);

    std::mutex mutex_;  // guards entries_ and sequence_ (with cv_)
    std::condition_variable cv_;
    std::map<std::pair<Nanos, std::uint64_t>, Block> entries_;
    std::uint64_t sequence_ = 0;
    bool started_ = false;
};

struct QueueImpl {
    explicit QueueImpl(std::string l) : label(std::move(l)) {}
    virtual ~QueueImpl() = default;
    virtual void async(Block block) = 0;
    virtual void sync(Block block) = 0;
    virtual bool isMain() const { return false; }
    const std::string label;
};

// Main run loop hooks (RunLoop.cpp).
void postToMainLoop(Block block);
void wakeMainLoop();
bool isMainThreadNow();

}  // namespace platform::dispatch_detail
