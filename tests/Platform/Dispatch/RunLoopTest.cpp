// Main queue, main run loop and timers, driven from the test's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

RunLoop& loop() {
    return RunLoop::main();
}

class MainLoopTest : public ::testing::Test {
  protected:
    // Every test drives the same main loop, so work left queued by one would otherwise turn up in
    // the next.
    void TearDown() override { test::pumpPending(); }
};

// Whole nanoseconds between two loop instants, so virtual-time checks are exact.
long long nanosBetween(double from, double to) {
    return std::llround((to - from) * 1e9);
}

// The blocks are handed in from the main thread itself, and still async may not run them in place:
// order stays empty until the loop runs. Everything happens on one thread, so the captured
// variables need no lock.
TEST_F(MainLoopTest, MainQueueRunsOnlyWhenPumpedInHandInOrder) {
    std::vector<int> order;
    bool allOnMain = true;
    for (int i = 0; i < 100; ++i) {
        DispatchQueue::main().async([&order, &allOnMain, i] {
            allOnMain = allOnMain && isMainThread();
            order.push_back(i);
        });
    }
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(loop().runUntil([&] { return order.size() == 100; }, 10));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST_F(MainLoopTest, MillionTinyBlocksKeepTheirOrder) {
    constexpr int kCount = 1'000'000;
    int next = 0;
    int outOfOrder = 0;
    for (int i = 0; i < kCount; ++i) {
        DispatchQueue::main().async([&next, &outOfOrder, i] {
            // Compares the count from before the increment with the block's own number. A swapped
            // pair, 1 before 0, is counted twice, since both blocks then find the wrong number.
            if (next++ != i) ++outOfOrder;
        });
    }
    ASSERT_TRUE(loop().runUntil([&] { return next == kCount; }, 120));
    EXPECT_EQ(outOfOrder, 0);
}

// A, B and C are queued before the loop starts, and D is added while A runs. The nested run inside
// A serves B and C, which were handed in earlier, but leaves D for the outer run, so "A end" comes
// before D.
TEST_F(MainLoopTest, NestedRunServesEarlierBlocksFirst) {
    std::vector<std::string> order;
    auto q = DispatchQueue::main();
    q.async([&] {
        order.push_back("A begin");
        q.async([&] { order.push_back("D"); });
        loop().runFor(0);  // nested: finishes the current batch, B and C
        order.push_back("A end");
    });
    q.async([&] { order.push_back("B"); });
    q.async([&] { order.push_back("C"); });
    ASSERT_TRUE(loop().runUntil([&] { return order.size() == 5; }, 10));
    EXPECT_EQ(order, (std::vector<std::string>{"A begin", "B", "C", "A end", "D"}));
}

// The predicate has to be checked after each block and not just after a whole batch: with three
// blocks queued, the run must end when ran is 2.
TEST_F(MainLoopTest, RunUntilStopsAsSoonAsThePredicateHolds) {
    int ran = 0;
    for (int i = 0; i < 3; ++i) DispatchQueue::main().async([&ran] { ++ran; });
    EXPECT_TRUE(loop().runUntil([&] { return ran == 2; }, 10));
    EXPECT_EQ(ran, 2);  // the third block is still queued
    loop().runFor(0);
    EXPECT_EQ(ran, 3);
}

TEST_F(MainLoopTest, RunUntilReportsTimeOut) {
    EXPECT_FALSE(loop().runUntil([] { return false; }, 0.02));
    bool set = true;
    // Even with a timeout of 0 the predicate is looked at, so a condition that already holds gives
    // true and not a timeout.
    EXPECT_TRUE(loop().runUntil([&] { return set; }, 0));
}

// A run told that its predicate changes only with posted work sleeps until there is some: a
// flag set elsewhere without a post is seen with the next block, and not looked for before.
TEST_F(MainLoopTest, PostedRunSleepsUntilWorkComes) {
    std::atomic<bool> set{false};
    std::atomic<int> looks{0};
    std::atomic<int> looksWhenSet{-1};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Copies the count before raising the flag, so it holds just the looks made while the
        // predicate was still false.
        looksWhenSet = looks.load();
        set = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The block does nothing; posting it is what wakes the sleeping run, which then looks at
        // the predicate and finds the flag set.
        DispatchQueue::main().async([] {});
    });
    const bool held = loop().runUntil(
        [&] {
            ++looks;
            return set.load();
        },
        30, RunLoop::Watch::Posted);
    other.join();
    EXPECT_TRUE(held);
    // Looked at before the run slept, and again only about the block (a poll would have looked
    // dozens of times).
    EXPECT_LE(looksWhenSet.load(), 2);
    EXPECT_LE(looks.load(), looksWhenSet.load() + 2);

    // A timer, a stop from another thread and the end of the run wake it too.
    auto timer = Timer::scheduledOnce(0.01, [&](Timer&) { set = false; });
    EXPECT_TRUE(loop().runUntil([&] { return !set.load(); }, 30, RunLoop::Watch::Posted));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunLoop::main().stop();
    });
    // The predicate can't become true, so false comes back either from the stop after about 20 ms
    // or from the 30 second limit.
    EXPECT_FALSE(loop().runUntil([] { return false; }, 30, RunLoop::Watch::Posted));
    stopper.join();
    EXPECT_FALSE(loop().runUntil([] { return false; }, 0.02, RunLoop::Watch::Posted));
}

TEST_F(MainLoopTest, StopEndsRunAndIsKeptWhenNoRunIsActive) {
    int after = 0;
    // The stop is called from within a block of the run it ends, and it must take effect before
    // the next queued block is served.
    DispatchQueue::main().async([] { RunLoop::main().stop(); });
    DispatchQueue::main().async([&after] { ++after; });
    loop().run();  // returns at the stop; the later block stays queued
    EXPECT_EQ(after, 0);

    loop().stop();
    loop().run();  // a stop made while idle ends the next run at once
    EXPECT_EQ(after, 0);

    loop().runFor(0);  // and is used up by it
    EXPECT_EQ(after, 1);
}

// No loop is running and this is the thread that would serve the queue, so a sync that queued its
// block and waited would not return.
TEST_F(MainLoopTest, SyncOnMainThreadRunsInline) {
    bool ran = false;
    DispatchQueue::main().sync([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(isMainThread());
}

// Each block posts its successor, so the main queue is not empty while the chain lasts. A loop
// that looked at timers only after emptying the queue would not get to the 10 ms timer.
TEST_F(MainLoopTest, TimersFireWhileBlocksKeepPostingBlocks) {
    std::atomic<bool> fired{false};
    std::function<void()> again;
    bool keepGoing = true;
    again = [&] {
        if (keepGoing) DispatchQueue::main().async(again);
    };
    DispatchQueue::main().async(again);
    auto timer = Timer::scheduledOnce(0.01, [&](Timer&) { fired = true; });
    EXPECT_TRUE(loop().runUntil([&] { return fired.load(); }, 30));
    // Breaks the chain, and the pass that follows runs the block still queued. That block refers
    // to locals of this test, so it has to run before they go out of scope.
    keepGoing = false;
    loop().runFor(0);
}

class VirtualTimeTest : public MainLoopTest {
  protected:
    // As a member it is set up before the test body and destroyed after TearDown, so the final
    // pump still runs inside the scope.
    test::VirtualTimeScope virtualTime;
};

// The ticks fall at 0.1, 0.2 and so on to 1.0 seconds. The tenth is due exactly when the run ends
// and must still be served, so the count is 10 and not 9.
TEST_F(VirtualTimeTest, RepeatingTimerFirstFiresOneIntervalAfterScheduling) {
    std::vector<double> ticks;
    const double start = loop().now();
    auto timer = Timer::scheduledRepeating(0.1, [&](Timer&) { ticks.push_back(loop().now()); });
    loop().runFor(1.0);
    ASSERT_EQ(ticks.size(), 10u);
    for (size_t k = 0; k < ticks.size(); ++k) {
        EXPECT_EQ(nanosBetween(start, ticks[k]), static_cast<long long>(k + 1) * 100'000'000);
    }
    EXPECT_EQ(nanosBetween(start, loop().now()), 1'000'000'000);
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    loop().runFor(1.0);
    EXPECT_EQ(ticks.size(), 10u);
}

TEST_F(VirtualTimeTest, AnHourOfTicksTakesNoWallTime) {
    int ticks = 0;
    auto timer = Timer::scheduledRepeating(0.1, [&](Timer&) { ++ticks; });
    loop().runFor(3600);
    // 3600 seconds at 0.1 per tick gives exactly 36000. Rounding error that built up from tick to
    // tick could push the last one past the end of the run.
    EXPECT_EQ(ticks, 36000);
    timer->invalidate();
}

// The run first stops at 0.4, short of the 0.5 deadline, and then goes on to 2.4, where a
// repeating timer would have fired four times. The timer still counts as valid inside its action;
// it is invalidated and drops the action afterwards.
TEST_F(VirtualTimeTest, OneShotTimerFiresOnceThenInvalidatesAndReleasesItsAction) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int fired = 0;
    bool validDuringFire = false;
    auto timer = Timer::scheduledOnce(0.5, [&fired, &validDuringFire, token](Timer& t) {
        ++fired;
        validDuringFire = t.isValid();
    });
    token.reset();
    loop().runFor(0.4);
    EXPECT_EQ(fired, 0);
    loop().runFor(2);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(validDuringFire);
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualTimeTest, ScheduledTimerKeepsItsActionAliveUntilInvalidated) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int ticks = 0;
    std::weak_ptr<Timer> weakTimer;
    {
        auto timer = Timer::scheduledRepeating(0.1, [&ticks, token](Timer& t) {
            // Invalidates itself in the third tick, at 0.3 seconds. The run goes on to 1.0, so a
            // timer that kept going would show up in the count.
            if (++ticks == 3) t.invalidate();
        });
        weakTimer = timer;
    }
    token.reset();
    // Nobody but the loop holds the timer now, and the timer holds the token.
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(weakTimer.expired());
    loop().runFor(1.0);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(weakTimer.expired());
}

TEST_F(VirtualTimeTest, InvalidateIsIdempotentAndStopsATimerBeforeItsFirstTick) {
    int ticks = 0;
    auto timer = Timer::scheduledRepeating(0.1, [&](Timer&) { ++ticks; });
    timer->invalidate();
    // Repeating the call must change nothing.
    timer->invalidate();
    loop().runFor(1.0);
    EXPECT_EQ(ticks, 0);
    EXPECT_FALSE(timer->isValid());

    auto unscheduled = Timer::make(0.1, true, [&](Timer&) { ++ticks; });
    unscheduled->invalidate();
    loop().add(unscheduled);  // an invalidated timer is not scheduled
    loop().runFor(1.0);
    EXPECT_EQ(ticks, 0);
}

// The timer is made at 0 but added at 1.0, so it must fire at 1.25. Had it fired during the first
// run, firedAt would lie before added and the last difference would be negative.
TEST_F(VirtualTimeTest, AddedTimerCountsItsIntervalFromTheAdd) {
    const double made = loop().now();
    double firedAt = 0;
    auto timer = Timer::make(0.25, false, [&](Timer&) { firedAt = loop().now(); });
    loop().runFor(1.0);
    const double added = loop().now();
    loop().add(timer, RunLoopMode::Default);
    loop().runFor(1.0);
    EXPECT_EQ(nanosBetween(made, added), 1'000'000'000);
    EXPECT_EQ(nanosBetween(added, firedAt), 250'000'000);
}

TEST_F(VirtualTimeTest, MainQueueAsyncAfterRunsAtItsInstantInDeadlineOrder) {
    const double start = loop().now();
    std::vector<std::pair<std::string, long long>> runs;
    auto q = DispatchQueue::main();
    // The name is copied into the returned block because the parameter is gone once record
    // returns, while runs and start outlive the blocks and are taken by reference.
    auto record = [&](std::string name) {
        return
            [&runs, &start, name] { runs.emplace_back(name, nanosBetween(start, loop().now())); };
    };
    q.asyncAfter(0.3, record("c"));
    q.asyncAfter(0.1, record("a"));
    q.asyncAfter(0.2, record("b"));
    q.asyncAfter(0.1, record("a2"));
    // Stops between the deadlines of b at 0.2 and c at 0.3, so three blocks have run. The two with
    // a delay of 0.1 share an instant and keep the order in which they were handed in.
    loop().runFor(0.25);
    ASSERT_EQ(runs.size(), 3u);
    loop().runFor(1);
    using R = std::pair<std::string, long long>;
    EXPECT_EQ(
        runs,
        (std::vector<R>{
            {"a", 100'000'000}, {"a2", 100'000'000}, {"b", 200'000'000}, {"c", 300'000'000}}));
}

TEST_F(VirtualTimeTest, RunForWithNothingScheduledMovesTheClockExactly) {
    const double start = loop().now();
    loop().runFor(2.5);
    EXPECT_EQ(nanosBetween(start, loop().now()), 2'500'000'000);
}

// Switches the mode by hand because it has to change in the middle of the test. Going back to real
// time must not turn the clock back: the 100 virtual seconds stay counted, and a timer left
// pending keeps a deadline that real time can reach.
TEST_F(MainLoopTest, ClockStaysContinuousAcrossVirtualTimeSwitches) {
    loop().setVirtualTime(true);
    const double before = loop().now();
    int fired = 0;
    auto timer = Timer::scheduledOnce(0.02, [&](Timer&) { ++fired; });
    loop().runFor(100);
    EXPECT_EQ(fired, 1);
    auto pending = Timer::scheduledOnce(0.02, [&](Timer&) { ++fired; });
    const double leaving = loop().now();
    loop().setVirtualTime(false);
    EXPECT_GE(loop().now(), leaving);
    EXPECT_GE(nanosBetween(before, loop().now()), 100'000'000'000LL);
    // A timer scheduled in virtual time still fires in real time.
    EXPECT_TRUE(loop().runUntil([&] { return fired == 2; }, 30));
}

}  // namespace
}  // namespace platform
