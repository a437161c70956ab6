// The global pool, serial queues, the main queue and timers used from several threads.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "tests/support/MainLoop.h"

namespace platform {
namespace {

constexpr double kPatience = 60.0;  // generous real-time bound for waits that must succeed

RunLoop& loop() {
    return RunLoop::main();
}

// Asks the kernel for the id of the calling thread, so a block and its caller can be compared:
// equal ids taken within one call chain mean the block ran on the caller's own thread.
pid_t tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Rounds instead of truncating, because instants are doubles: a difference that comes out as
// 0.30000000000000004 or 0.29999999999999999 seconds still becomes 300000000, and tests can
// compare with EXPECT_EQ.
long long nanosBetween(double from, double to) {
    return std::llround((to - from) * 1e9);
}

// Detects two blocks of one queue running at once; the plain vector also lets ThreadSanitizer
// see any missing ordering between consecutive blocks.
struct OverlapProbe {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::pair<int, int>> log;  // (producer, sequence), written only inside blocks

    // Counts itself in and looks at the count from before: 0 means the block is alone, anything
    // else means another block is still between the two fetch calls. If two blocks overlap, the
    // first reads 0 and the second reads 1, so overlaps becomes 1.
    void enter(int producer, int sequence) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        log.emplace_back(producer, sequence);
        // Gives other threads a chance to run while inside is still raised, which makes a broken
        // queue more likely to be caught.
        std::this_thread::yield();
        inside.fetch_sub(1);
    }
};

// Keeps, for each producer, the sequence number that must come next. Producers may interleave
// freely: (0,0), (1,0), (0,1) passes, while (0,1) ahead of (0,0) fails at once. The final loop
// catches lost blocks, which would leave a count short. Producer numbers index the vector, so they
// must lie in 0 to producers - 1. A failed ASSERT_EQ leaves only this helper, not the test that
// called it.
void expectPerProducerOrder(const std::vector<std::pair<int, int>>& log, int producers,
                            int perProducer) {
    std::vector<int> next(producers, 0);
    for (auto [producer, sequence] : log) {
        ASSERT_EQ(sequence, next[producer]) << "producer " << producer;
        ++next[producer];
    }
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], perProducer);
}

// All 64 waiters block until the last task handed in signals them. If the pool kept a fixed set of
// workers smaller than that, the waiters would hold them all and the signalling task would stay
// queued, so the test passes only if that task gets a worker while earlier ones are blocked.
TEST(GlobalPool, TasksWaitingOnWorkQueuedBehindThemDoNotDeadlock) {
    constexpr int kWaiters = 64;
    DispatchSemaphore release(0);
    DispatchGroup group;
    for (int i = 0; i < kWaiters; ++i) {
        group.enter();
        DispatchQueue::global().async([&] {
            release.wait();
            group.leave();
        });
    }
    // The signalling task is a group member too, so a successful wait covers 65 leaves and no task
    // is still using the semaphore on this stack frame.
    group.enter();
    DispatchQueue::global().async([&] {
        for (int i = 0; i < kWaiters; ++i) release.signal();
        group.leave();
    });
    EXPECT_EQ(group.wait(kPatience), DispatchTimeoutResult::success);
}

TEST(GlobalPool, BurstOfTinyTasksDoesNotMultiplyThreads) {
    // Earlier tests may have left more workers than the minimum, and a pool below its minimum may
    // still fill up to it, so the larger of the two is the baseline for the growth check.
    const int before = std::max(globalPoolThreadCount(), globalPoolSettings().minThreads);
    constexpr int kTasks = 200'000;
    std::atomic<int> done{0};
    DispatchSemaphore finished(0);
    for (int i = 0; i < kTasks; ++i) {
        DispatchQueue::global().async([&] {
            // fetch_add returns the old value, so just one task, the one that moves the count from
            // 199999 to 200000, sees equality and signals.
            if (done.fetch_add(1) + 1 == kTasks) finished.signal();
        });
    }
    ASSERT_EQ(finished.wait(kPatience), DispatchTimeoutResult::success);
    // A thread per task, or growth without a stall, would blow far past this.
    EXPECT_LE(globalPoolThreadCount(), before + 32);
}

// Forces the pool above its minimum with blocked tasks, lets them go, and then waits for the
// thread count to fall back. The settings are shared by the whole process, so the saved ones are
// put back at the end.
TEST(GlobalPool, SurplusWorkersRetireWhenIdle) {
    const GlobalPoolSettings saved = globalPoolSettings();
    GlobalPoolSettings quick = saved;
    quick.idleRetireSeconds = 0.05;
    setGlobalPoolSettings(quick);

    // A blocked worker can't take a second task, so with eight more blockers than the minimum, all
    // of them can be started only if extra workers are added.
    const int blockers = saved.minThreads + 8;
    DispatchSemaphore release(0);
    std::atomic<int> started{0};
    DispatchGroup group;
    for (int i = 0; i < blockers; ++i) {
        group.enter();
        DispatchQueue::global().async([&] {
            ++started;
            release.wait();
            group.leave();
        });
    }
    // Polls in steps of 1 ms for at most 60000 rounds, about a minute, so a pool that fails to
    // grow ends in a failed assertion and not in a hang.
    for (int i = 0; i < 60000 && started.load() < blockers; ++i) sleepMicros(1000);
    ASSERT_EQ(started.load(), blockers);  // the pool grew past its minimum to start them all
    EXPECT_GE(globalPoolThreadCount(), blockers);
    // Each wait uses up one signal, so there must be one for every blocker.
    for (int i = 0; i < blockers; ++i) release.signal();
    ASSERT_EQ(group.wait(kPatience), DispatchTimeoutResult::success);

    // A worker retiring gives no event to wait on, so the count is polled, again with a bound.
    for (int i = 0; i < 60000 && globalPoolThreadCount() > saved.minThreads; ++i) {
        sleepMicros(1000);
    }
    EXPECT_LE(globalPoolThreadCount(), saved.minThreads);
    setGlobalPoolSettings(saved);
}

// Eight producers hand in 2000 blocks each, 16000 in all. One in ten goes through sync, which
// makes 200 per producer and 1600 together. Both kinds have to share one order: a sync block may
// not pass the async blocks its own thread queued before it.
TEST(SerialQueue, BlocksFromManyThreadsNeverOverlapAndKeepEachThreadsOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    DispatchQueue queue("serial.test");
    OverlapProbe probe;
    std::atomic<int> done{0};
    DispatchSemaphore finished(0);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // The producer and sequence are copied, because an async block can run after the
                // loop has moved on to another i.
                auto block = [&, p, i] {
                    probe.enter(p, i);
                    if (done.fetch_add(1) + 1 == kProducers * kEach) finished.signal();
                };
                // Every tenth hand-in waits, so sync callers take turns with queued blocks.
                if (i % 10 == 0) {
                    queue.sync(block);
                } else {
                    queue.async(block);
                }
            }
        });
    }
    // Joining proves only that every block was handed in; async ones may still be queued. The
    // semaphore is signalled by the last block to run, after its log entry is written, so the log
    // can then be read without a lock.
    for (auto& t : producers) t.join();
    ASSERT_EQ(finished.wait(kPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(probe.overlaps.load(), 0);
    expectPerProducerOrder(probe.log, kProducers, kEach);
}

TEST(SerialQueue, SyncWaitsForEarlierBlocksThenRunsOnTheCallersThread) {
    DispatchQueue queue("serial.sync");
    DispatchSemaphore gate(0);
    std::vector<std::string> order;
    // Handed in before the syncer thread exists, so it is ahead of the sync call however the
    // threads are scheduled. It holds the queue until the gate opens.
    queue.async([&] {
        gate.wait();
        order.push_back("first");
    });
    pid_t ranOn = 0;
    pid_t caller = 0;
    std::thread syncer([&] {
        caller = tid();
        queue.sync([&] {
            ranOn = tid();
            order.push_back("sync");
        });
    });
    gate.signal();
    syncer.join();
    // The join above orders the writes made on the syncer thread before these reads, which is why
    // order, caller and ranOn can be plain variables.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "sync"}));
    EXPECT_EQ(ranOn, caller);
}

TEST(SerialQueue, SyncCallersHoldingEveryPoolWorkerRunTheBlocksQueuedAheadOfThem) {
    // A pool that cannot grow, and more sync callers than it has workers: a drain job for the
    // queued block would wait on the pool behind the callers that wait for it.
    const GlobalPoolSettings saved = globalPoolSettings();
    GlobalPoolSettings fixed = saved;
    // With the maximum equal to the minimum, no worker can be added to rescue callers that are
    // stuck.
    fixed.maxThreads = saved.minThreads;
    setGlobalPoolSettings(fixed);
    // The pool may already hold more threads than the minimum, so the callers are counted from the
    // larger number; the extra 4 make sure there are more of them than workers.
    const int callers = std::max(globalPoolThreadCount(), saved.minThreads) + 4;

    DispatchQueue queue("serial.saturated");
    OverlapProbe probe;
    DispatchGroup group;
    // Occupies the queue during the setup. The block for producer 0 is therefore queued first and
    // the pool callers line up behind it, with none of them able to slip in earlier.
    queue.sync([&] {
        queue.async([&] { probe.enter(0, 0); });
        for (int i = 0; i < callers; ++i) {
            group.enter();
            DispatchQueue::global().async([&, i] {
                queue.sync([&, i] { probe.enter(1 + i, 0); });
                group.leave();
            });
        }
    });
    // Keeps the result in a variable so the pool settings are restored before ASSERT_TRUE, which
    // returns from the test when it fails.
    const bool finished = group.wait(kPatience) == DispatchTimeoutResult::success;
    setGlobalPoolSettings(saved);
    ASSERT_TRUE(finished);
    EXPECT_EQ(probe.overlaps.load(), 0);
    ASSERT_EQ(probe.log.size(), static_cast<size_t>(callers + 1));
    EXPECT_EQ(probe.log.front(), std::make_pair(0, 0));  // queued first, ran first
}

// A block of queue a already holds a, so a nested a.sync that waited its turn would wait for
// itself. The innermost call is the harder case: the current queue is then b, yet a is still held
// further up the same call chain, so it too has to run in place.
TEST(SerialQueue, SyncFromItsOwnBlockRunsInPlaceAlsoAcrossAChainOfQueues) {
    DispatchQueue a("chain.a");
    DispatchQueue b("chain.b");
    std::vector<std::string> order;
    DispatchSemaphore finished(0);
    a.async([&] {
        order.push_back("a");
        a.sync([&] { order.push_back("a in place"); });
        b.sync([&] {
            order.push_back("b");
            a.sync([&] { order.push_back("a again in place"); });
        });
        order.push_back("a end");
        finished.signal();
    });
    ASSERT_EQ(finished.wait(kPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(order,
              (std::vector<std::string>{"a", "a in place", "b", "a again in place", "a end"}));
}

// The delays are handed in as 0.3, 0.1 and 0.2 seconds but must run as 1, 2, 3. Each block records
// its own virtual instant, so 0.1 has to appear as exactly 100000000 nanoseconds.
TEST(SerialQueue, AsyncAfterRunsInDeadlineOrderAtExactVirtualInstants) {
    test::VirtualTimeScope virtualTime;
    DispatchQueue queue("serial.after");
    const double start = loop().now();
    // The blocks append on the serial queue while the predicate reads the size on the test's
    // thread, so both sides take the lock.
    std::mutex mutex;
    std::vector<std::pair<int, long long>> runs;
    for (int delayTenths : {3, 1, 2}) {
        queue.asyncAfter(delayTenths / 10.0, [&, delayTenths] {
            std::lock_guard lock(mutex);
            runs.emplace_back(delayTenths, nanosBetween(start, loop().now()));
        });
    }
    ASSERT_TRUE(loop().runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return runs.size() == 3;
        },
        10));
    using R = std::pair<int, long long>;
    EXPECT_EQ(runs, (std::vector<R>{{1, 100'000'000}, {2, 200'000'000}, {3, 300'000'000}}));
}

// A repeating timer is due at 0.1 virtual seconds while a pool task sleeps for 20 ms of real time.
// If the clock jumped ahead whenever the main loop had nothing to do, ticks would be counted
// during the sleep; the task must still see 0.
TEST(VirtualTime, StandsStillWhilePoolWorkIsRunning) {
    test::VirtualTimeScope virtualTime;
    std::atomic<int> ticks{0};
    auto timer = Timer::scheduledRepeating(0.1, [&](Timer&) { ++ticks; });
    // Starts at -1 so that the predicate can tell "not reported yet" from a report of 0 ticks.
    std::atomic<int> ticksSeenByWork{-1};
    DispatchQueue::global().async([&] {
        sleepMicros(20000);  // real work taking real time
        int seen = ticks.load();
        DispatchQueue::main().async([&, seen] { ticksSeenByWork = seen; });
    });
    ASSERT_TRUE(loop().runUntil([&] { return ticksSeenByWork.load() >= 0; }, 10));
    EXPECT_EQ(ticksSeenByWork.load(), 0);
    timer->invalidate();
}

// Six threads hand in 3000 blocks each. Every hundredth is a sync, 30 per thread, so 180 sync
// calls must return, and the order must hold across both kinds.
TEST(MainQueue, BlocksFromManyThreadsRunOnTheMainThreadInEachThreadsOrder) {
    constexpr int kProducers = 6;
    constexpr int kEach = 3000;
    std::vector<std::pair<int, int>> log;  // touched only on the main thread
    std::atomic<int> offMain{0};
    std::atomic<int> syncReturned{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                auto block = [&, p, i] {
                    if (!isMainThread()) ++offMain;
                    log.emplace_back(p, i);
                };
                if (i % 100 == 0) {
                    DispatchQueue::main().sync(block);
                    ++syncReturned;
                } else {
                    DispatchQueue::main().async(block);
                }
            }
        });
    }
    // The loop has to run before the joins: producers sit in sync calls that finish only when this
    // thread serves the main queue, so joining first would deadlock. The predicate runs on this
    // thread as well, so it can read the log without a lock.
    EXPECT_TRUE(loop().runUntil(
        [&] { return log.size() == static_cast<size_t>(kProducers * kEach); }, kPatience));
    for (auto& t : producers) t.join();
    EXPECT_EQ(offMain.load(), 0);
    EXPECT_EQ(syncReturned.load(), kProducers * kEach / 100);
    expectPerProducerOrder(log, kProducers, kEach);
}

TEST(MainThread, IsTheThreadThatRunsTheMainLoop) {
    EXPECT_TRUE(isMainThread());
    std::atomic<int> onPool{-1};
    DispatchSemaphore done(0);
    DispatchQueue::global().async([&] {
        onPool = isMainThread() ? 1 : 0;
        done.signal();
    });
    ASSERT_EQ(done.wait(kPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(onPool.load(), 0);

    // Marking another thread as main takes the role away from this one, and the mark outlives that
    // thread. The role has to come back before the test ends, since other tests expect to run on
    // the main thread.
    bool markedThreadIsMain = false;
    std::thread other([&] {
        RunLoop::main().setMainThread();
        markedThreadIsMain = isMainThread();
    });
    other.join();
    EXPECT_TRUE(markedThreadIsMain);
    EXPECT_FALSE(isMainThread());
    loop().runFor(0);  // running the loop makes this thread the main thread again
    EXPECT_TRUE(isMainThread());
}

TEST(Timer, InvalidateFromAnotherThreadStopsTicksAndReleasesTheAction) {
    std::atomic<int> ticks{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto timer = Timer::scheduledRepeating(0.001, [&ticks, token](Timer&) { ++ticks; });
    // Drops the test's own reference. From here the timer's action holds the token, so watch
    // expires only once that action is destroyed.
    token.reset();
    std::atomic<bool> invalidated{false};
    std::atomic<int> ticksAtInvalidate{0};
    std::thread other([&] {
        while (ticks.load() < 5) sleepMicros(200);
        timer->invalidate();
        ticksAtInvalidate = ticks.load();
        invalidated = true;
    });
    // Ticks are served by this loop, and the other thread waits for five of them before it
    // invalidates, so the loop must be running while that thread works.
    ASSERT_TRUE(loop().runUntil([&] { return invalidated.load(); }, kPatience));
    other.join();
    // Leaves room for about fifty more ticks of the 1 ms timer, so one that ignored the
    // invalidation would go well past the limit below.
    loop().runFor(0.05);
    // At most the tick that was already running when invalidate() returned.
    EXPECT_LE(ticks.load(), ticksAtInvalidate.load() + 1);
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(watch.expired());
}

TEST(Timer, ScheduledFromAPoolThreadFiresOnTheMainThread) {
    std::atomic<int> firedOnMain{-1};
    std::shared_ptr<Timer> timer;
    DispatchSemaphore scheduled(0);
    DispatchQueue::global().async([&] {
        // Assigned before the signal, so the pool thread has finished writing the handle when the
        // test's thread goes on. The result is 1 on the main thread, 0 elsewhere, and -1 while
        // nothing has fired.
        timer = Timer::scheduledOnce(0.001, [&](Timer&) { firedOnMain = isMainThread() ? 1 : 0; });
        scheduled.signal();
    });
    ASSERT_EQ(scheduled.wait(kPatience), DispatchTimeoutResult::success);
    ASSERT_TRUE(loop().runUntil([&] { return firedOnMain.load() >= 0; }, kPatience));
    EXPECT_EQ(firedOnMain.load(), 1);
}

// The first tick comes at once and the others one second apart, so twenty ticks fall at 0 to 19
// virtual seconds. The handler cancels its own timer from inside the twentieth tick, which must
// neither block nor let another tick through.
TEST(SourceTimer, TwentyOneSecondTicksOnASerialQueueInVirtualTime) {
    test::VirtualTimeScope virtualTime;
    DispatchQueue queue("countdown", QoSClass::Background);
    auto timer = DispatchSourceTimer::make(queue);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> ticks{0};
    std::atomic<bool> expired{false};
    std::vector<long long> at;  // written only on the serial queue
    const double start = loop().now();
    timer->setEventHandler([&, token] {
        at.push_back(nanosBetween(start, loop().now()));
        if (++ticks == 20) {
            timer->cancel();
            expired = true;
        }
    });
    token.reset();
    timer->schedule(0, 1.0);
    timer->resume();
    ASSERT_TRUE(loop().runUntil([&] { return expired.load(); }, kPatience));
    // Five more virtual seconds would bring five more ticks if the cancel had not taken effect.
    loop().runFor(5);
    EXPECT_EQ(ticks.load(), 20);
    ASSERT_EQ(at.size(), 20u);
    for (size_t k = 0; k < at.size(); ++k) {
        EXPECT_EQ(at[k], static_cast<long long>(k) * 1'000'000'000);  // first at once
    }
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_TRUE(watch.expired());
}

// No run loop is driven here: the timer works in real time and its handler runs on the serial
// queue while this thread just sleeps.
TEST(SourceTimer, CancelFromAnotherThreadStopsTicks) {
    DispatchQueue queue("source.cancel");
    auto timer = DispatchSourceTimer::make(queue);
    std::atomic<int> ticks{0};
    timer->setEventHandler([&] { ++ticks; });
    timer->schedule(0, 0.001);
    timer->resume();
    while (ticks.load() < 5) sleepMicros(200);
    timer->cancel();
    // A second cancel must have no effect.
    timer->cancel();
    const int atCancel = ticks.load();
    sleepMicros(50000);
    // A handler already started when cancel() was called may add its tick after the count was
    // read, hence the allowance of one. A timer still running would add dozens in 50 ms.
    EXPECT_LE(ticks.load(), atCancel + 1);
}

TEST(Semaphore, WaitTimesOutOrIsWokenBySignal) {
    DispatchSemaphore semaphore(0);
    EXPECT_EQ(semaphore.wait(0.01), DispatchTimeoutResult::timedOut);
    // One signal must be enough for the next wait, so the wait that timed out may not leave a debt
    // in the count.
    std::thread signaller([&] { semaphore.signal(); });
    EXPECT_EQ(semaphore.wait(kPatience), DispatchTimeoutResult::success);
    signaller.join();

    // A starting count of 2 lets two waits through without any signal. The third finds 0 and, with
    // a timeout of 0, gives up at once.
    DispatchSemaphore counted(2);
    EXPECT_EQ(counted.wait(0), DispatchTimeoutResult::success);
    EXPECT_EQ(counted.wait(0), DispatchTimeoutResult::success);
    EXPECT_EQ(counted.wait(0), DispatchTimeoutResult::timedOut);
}

TEST(Group, NotifiesOnItsQueueOnceEveryTaskHasLeft) {
    DispatchGroup group;
    std::atomic<int> finished{0};
    DispatchSemaphore gate(0);
    for (int i = 0; i < 10; ++i) {
        group.enter();
        DispatchQueue::global().async([&] {
            gate.wait();
            ++finished;
            group.leave();
        });
    }
    // A plain int is enough, because the notify block writes it on the main thread and the
    // predicate reads it there. -1 means the block hasn't run.
    int seenByNotify = -1;
    bool notifiedOnMain = false;
    group.notify(DispatchQueue::main(), [&] {
        seenByNotify = finished.load();
        notifiedOnMain = isMainThread();
    });
    // The gate is still closed, so all ten tasks are inside the group and the wait has to time
    // out.
    EXPECT_EQ(group.wait(0.01), DispatchTimeoutResult::timedOut);
    for (int i = 0; i < 10; ++i) gate.signal();
    ASSERT_TRUE(loop().runUntil([&] { return seenByNotify >= 0; }, kPatience));
    EXPECT_EQ(seenByNotify, 10);
    EXPECT_TRUE(notifiedOnMain);
    EXPECT_EQ(group.wait(0), DispatchTimeoutResult::success);

    bool immediate = false;
    // The group is empty by now, so the block is due without any further leave and one pass of the
    // loop must run it.
    group.notify(DispatchQueue::main(), [&] { immediate = true; });
    loop().runFor(0);
    EXPECT_TRUE(immediate);
}

}  // namespace
}  // namespace platform
