// The serial task runner's rules: no overlap, hand-in order per thread, exactly one closure per
// hand-in, in-place syncRun from its own tasks, refusal only once stopped.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"

namespace platform {
namespace {

using RunError = JThreadSatefy::THREADRUNERROR;
// Upper bound for the semaphore and group waits, so a stuck runner fails the test instead of
// hanging it there.
constexpr double kRunnerPatience = 60.0;

// The kernel's thread id, compared to tell whether two closures ran on the same thread.
pid_t runnerTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Holds the runner busy until opened, so hand-ins pile up behind it.
struct Gate {
    DispatchSemaphore entered{0};
    DispatchSemaphore open{0};
    // Returns once the blocking task is running, not merely queued, so whatever is handed in
    // afterwards has to wait behind it. The task uses this object, which must therefore outlive
    // it. The function returns void because ASSERT_EQ needs that.
    void block(SerialGCDService& runner) {
        runner.asyncRun(
            [this] {
                entered.signal();
                open.wait();
            },
            nullptr);
        ASSERT_EQ(entered.wait(kRunnerPatience), DispatchTimeoutResult::success);
    }
    // Lets one blocked task go on. Without this call the runner stays held and its queue never
    // moves.
    void release() { open.signal(); }
};

TEST(SerialGCDService, TasksFromManyThreadsNeverOverlapAndKeepEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1500;
    SerialGCDService runner(GCDQOS::DEFAULT);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // If tasks overlapped, these unguarded writes would be a data race, which a thread sanitizer
    // could report besides the counter below.
    std::vector<std::pair<int, int>> log;  // written only inside tasks: no lock on purpose
    std::atomic<int> done{0};
    DispatchSemaphore finished(0);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto task = [&, t, i] {
                    // fetch_add gives the value before the addition, so anything but 0 means
                    // another task is between its own addition and subtraction.
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    log.emplace_back(t, i);
                    // Gives other threads a chance to run while inside is still 1, which makes an
                    // overlap likelier to show.
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    // With 8 * 1500 = 12000 tasks, the last one gets 11999 back and signals.
                    if (done.fetch_add(1) + 1 == kThreads * kEach) finished.signal();
                };
                auto onError = [&](RunError) { ++errors; };
                // Mixes both kinds from each thread: i = 0, 7, 14 and so on wait for their task,
                // the others don't. A syncRun must not overtake the asyncRun calls its thread made
                // before it.
                if (i % 7 == 0) {
                    runner.syncRun(task, onError);
                } else {
                    runner.asyncRun(task, onError);
                }
            }
        });
    }
    // Joining shows that all hand-ins were made, but asynchronous tasks may still be queued. The
    // log is read only after the last task has signalled.
    for (auto& t : threads) t.join();
    ASSERT_EQ(finished.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(errors.load(), 0);  // a running runner refuses nothing
    // next[t] is the index expected next from thread t. The log (0,0), (1,0), (0,1) passes, since
    // threads may interleave, while (0,1) ahead of (0,0) fails because 1 is not 0.
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : log) {
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST(SerialGCDService, SyncRunFromItsOwnTaskRunsInPlace) {
    SerialGCDService runner(GCDQOS::DEFAULT);
    SerialGCDService other(GCDQOS::DEFAULT);
    std::vector<std::string> order;
    pid_t outerThread = 0;
    pid_t innerThread = 0;
    DispatchSemaphore finished(0);
    runner.asyncRun(
        [&] {
            outerThread = runnerTid();
            order.push_back("outer");
            // The running task waits for this call, so queuing the closure behind that task would
            // deadlock.
            runner.syncRun(
                [&] {
                    innerThread = runnerTid();
                    order.push_back("inner");
                    runner.syncRun([&] { order.push_back("innermost"); }, nullptr);
                },
                nullptr);
            // Into another runner and from there back into this one.
            other.syncRun(
                [&] {
                    order.push_back("other");
                    // The outer task of runner is still waiting for other, so this call too must
                    // run in place, though it is made from a task of another runner.
                    runner.syncRun([&] { order.push_back("back in place"); }, nullptr);
                },
                nullptr);
            order.push_back("outer end");
            finished.signal();
        },
        nullptr);
    ASSERT_EQ(finished.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "innermost", "other",
                                               "back in place", "outer end"}));
    EXPECT_EQ(innerThread, outerThread);
}

TEST(SerialGCDService, SyncRunWaitsForQueuedTasksThenReturnsAfterItsOwn) {
    SerialGCDService runner(GCDQOS::DEFAULT);
    Gate gate;
    gate.block(runner);
    std::vector<std::string> order;
    runner.asyncRun([&] { order.push_back("queued"); }, nullptr);
    // syncRun blocks while the gate is shut, so it gets its own thread and leaves this one free to
    // open the gate. "queued" was handed in before that thread started, so the order holds whether
    // the gate opens before or after the syncRun call.
    std::thread caller([&] { runner.syncRun([&] { order.push_back("sync"); }, nullptr); });
    gate.release();
    caller.join();  // syncRun has returned, so both tasks are done
    EXPECT_EQ(order, (std::vector<std::string>{"queued", "sync"}));
}

TEST(SerialGCDService, HandInsAfterStopGetStoppedOnTheCallersThread) {
    SerialGCDService runner(GCDQOS::DEFAULT);
    EXPECT_FALSE(runner.isStopped());
    runner.stop();
    // A second stop must change nothing.
    runner.stop();
    EXPECT_TRUE(runner.isStopped());

    struct Case {
        const char* name;
        bool sync;
    };
    for (const Case& c : {Case{"asyncRun", false}, Case{"syncRun", true}}) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        std::vector<RunError> errors;
        pid_t errorThread = 0;
        // Plain locals without a lock suffice: the error closure is expected on this thread,
        // before the hand-in returns.
        auto task = [&] { ran = true; };
        auto onError = [&](RunError e) {
            errors.push_back(e);
            errorThread = runnerTid();
        };
        if (c.sync) {
            runner.syncRun(task, onError);
        } else {
            runner.asyncRun(task, onError);
        }
        EXPECT_FALSE(ran);
        EXPECT_EQ(errors, std::vector<RunError>{RunError::STOPPED});
        EXPECT_EQ(errorThread, runnerTid());
    }
}

TEST(SerialGCDService, TasksQueuedBeforeStopGetStoppedInTheirTurn) {
    SerialGCDService runner(GCDQOS::DEFAULT);
    Gate gate;
    gate.block(runner);
    std::atomic<int> ran{0};
    std::vector<int> refused;  // written by errorHandles, which run on the runner in turn
    DispatchSemaphore allRefused(0);
    for (int i = 0; i < 10; ++i) {
        runner.asyncRun([&] { ++ran; },
                        [&, i](RunError e) {
                            EXPECT_EQ(e, RunError::STOPPED);
                            refused.push_back(i);
                            if (refused.size() == 10) allRefused.signal();
                        });
    }
    // All ten tasks are queued but none has started, because the gate still holds the runner. Each
    // must be refused when its turn comes, in hand-in order.
    runner.stop();
    gate.release();  // the task that was running is not interrupted
    ASSERT_EQ(allRefused.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(refused, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(SerialGCDService, StopFromItsOwnTaskRefusesTheNextInPlaceSyncRun) {
    SerialGCDService runner(GCDQOS::DEFAULT);
    std::vector<std::string> order;
    DispatchSemaphore finished(0);
    runner.asyncRun(
        [&] {
            runner.stop();
            // Running in place doesn't get round the stop: the error closure runs instead of the
            // task, and the call still returns, so finished is signalled after order is complete.
            runner.syncRun([&] { order.push_back("task"); },
                           [&](RunError) { order.push_back("stopped"); });
            finished.signal();
        },
        nullptr);
    ASSERT_EQ(finished.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(order, std::vector<std::string>{"stopped"});
}

TEST(SerialGCDService, ExactlyOneClosureRunsForEveryHandInAcrossAStop) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    constexpr int kTotal = kThreads * kEach;
    SerialGCDService runner(GCDQOS::DEFAULT);
    // One counter per hand-in, indexed by t * kEach + i, so thread 3 with i = 20 uses 3020.
    std::vector<std::atomic<int>> tasks(kTotal);
    std::vector<std::atomic<int>> errors(kTotal);
    std::atomic<int> settled{0};
    std::atomic<int> otherErrors{0};
    DispatchSemaphore allSettled(0);
    // Called by whichever closure runs. A closure that ran twice would count twice here, so the
    // total alone proves nothing and each id is checked at the end.
    auto settle = [&] {
        if (settled.fetch_add(1) + 1 == kTotal) allSettled.signal();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id = t * kEach + i;
                auto task = [&, id] {
                    ++tasks[id];
                    settle();
                };
                auto onError = [&, id](RunError e) {
                    if (e != RunError::STOPPED) ++otherErrors;
                    ++errors[id];
                    settle();
                };
                if (i % 5 == 0) {
                    runner.syncRun(task, onError);
                } else {
                    runner.asyncRun(task, onError);
                }
                // Stops at i = 500, whose hand-in was a syncRun (500 % 5 is 0). Thread 0's first
                // 501 tasks have therefore run before the stop, and its remaining 499 hand-ins
                // come after it.
                if (t == 0 && i == kEach / 2) runner.stop();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(allSettled.wait(kRunnerPatience), DispatchTimeoutResult::success);
    int ranTasks = 0;
    for (int id = 0; id < kTotal; ++id) {
        ASSERT_EQ(tasks[id].load() + errors[id].load(), 1) << "hand-in " << id;
        ranTasks += tasks[id].load();
    }
    EXPECT_EQ(otherErrors.load(), 0);
    // Both bounds hold however the threads interleave: at least 501 tasks ran, and at most 8000 -
    // 499 = 7501.
    EXPECT_GT(ranTasks, 0);
    EXPECT_LT(ranTasks, kTotal);
}

TEST(SerialGCDService, DroppingARunnerWithQueuedTasksStillRunsThem) {
    auto runner = std::make_unique<SerialGCDService>(GCDQOS::DEFAULT);
    Gate gate;
    gate.block(*runner);
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    DispatchSemaphore finished(0);
    for (int i = 0; i < 100; ++i) {
        runner->asyncRun(
            [&] {
                if (++ran == 100) finished.signal();
            },
            [&](RunError) { ++refused; });
    }
    // The gate is still shut, so destruction must not wait for the queue, or the release below
    // would never be reached. Unlike stop, dropping the runner refuses nothing.
    runner.reset();
    gate.release();
    ASSERT_EQ(finished.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(refused.load(), 0);
}

TEST(SerialGCDService, ManyPoolTasksBlockedInSyncRunDoNotStarveTheRunner) {
    constexpr int kCallers = 64;
    SerialGCDService runner(GCDQOS::DEFAULT);
    DispatchSemaphore open(0);
    // Keeps the runner busy, so the syncRun calls below hold up their pool threads until open is
    // signalled.
    runner.asyncRun([&] { open.wait(); }, nullptr);
    std::atomic<int> ran{0};
    DispatchGroup group;
    for (int i = 0; i < kCallers; ++i) {
        // Entered before the task is handed to the pool, so the group can't look empty while
        // callers are still to start.
        group.enter();
        DispatchQueue::global().async([&] {
            runner.syncRun([&] { ++ran; }, nullptr);
            group.leave();
        });
    }
    // Queued behind all the blocked callers on the pool.
    DispatchQueue::global().async([&] { open.signal(); });
    // The signal that frees the runner is itself a pool task. If the blocked callers used up the
    // pool, it would never run and this wait would time out.
    ASSERT_EQ(group.wait(kRunnerPatience), DispatchTimeoutResult::success);
    EXPECT_EQ(ran.load(), kCallers);
}

}  // namespace
}  // namespace platform
