#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Quorvex/RequestProgress.h"
#include "Quorvex/TimeCountdown.h"
#include "tests/Quorvex/QuorvexTestSupport.h"
#include "tests/support/MainLoop.h"

namespace quorvextest {
namespace {

// The countdown in virtual time with its default settings (20 ticks of one second): the clock
// moves only while the test pumps the main loop, so the time-out lands exactly where the test
// lets it.
class TimeOutTest : public HelperTest {
  protected:
    quorvex::HelperConfiguration configure(quorvex::HelperConfiguration c) override {
        c.tickSeconds = 1.0;
        c.outTime = 20;
        return c;
    }
    void TearDown() override {
        platform::setSafeRemoveStepHook(nullptr);
        HelperTest::TearDown();
    }
};

TEST_F(TimeOutTest, EmptyRequestRepliesAtOnceAndItsCountdownSendsNothingLater) {
    platform::test::VirtualTimeScope virtualTime;
    Replies replies;
    double start = platform::RunLoop::main().now();
    helper().operation({}, replies.block(), 1, 12);
    ASSERT_EQ(replies.count(), 1u);
    Reply r = replies.only();
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.resultMap.empty());
    EXPECT_EQ(r.moduleIndex, 12);

    ASSERT_TRUE(platform::test::pumpUntil([&] { return seen->logged("helpTool20"); }, 100));
    // The first tick comes at once, so the 20th is 19 seconds after the start.
    EXPECT_NEAR(platform::RunLoop::main().now() - start, 19.0, 0.5);
    EXPECT_EQ(replies.count(), 1u);
    std::lock_guard lock(seen->mutex);
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(seen->log[i - 1], "helpTool" + std::to_string(i));
}

// The countdown of a quick request runs on for its 20 ticks, but the request it would have timed
// out (its paths, results and reply block) is freed as soon as it has replied: thousands of
// quick requests must not each be held for 20 seconds.
TEST_F(TimeOutTest, AnAnsweredRequestIsNotHeldByItsCountdown) {
    platform::test::VirtualTimeScope virtualTime;
    writeFile("/Users/alice/Library/Caches/a", "x");
    Replies replies;
    helper().operation({{"/Users/alice/Library/Caches/a", {1, 2}}}, replies.block(), 1, 3);
    ASSERT_EQ(replies.count(), 1u);
    EXPECT_TRUE(replies.only().ok);
    EXPECT_EQ(replies.all.use_count(), 1) << "the running countdown still holds the request";
    ASSERT_TRUE(platform::test::pumpUntil([&] { return seen->logged("helpTool20"); }, 100));
    EXPECT_EQ(replies.count(), 1u);
}

struct TimeOutCase {
    const char* name;
    Int type;
    std::vector<Int> done, timedOut;
};

class TimeOutCases : public TimeOutTest, public ::testing::WithParamInterface<TimeOutCase> {};

// Entry b takes longer than the countdown: the one reply leaves at the 20th tick with b and c
// timed out, and the loop then stops, so c, reported as not done, is left alone.
TEST_P(TimeOutCases, RepliesOnceAtTheLastTickAndTouchesNothingAfter) {
    const auto& c = GetParam();
    writeFile("/Users/alice/a", "a");
    writeFile("/Users/alice/b", "b");
    writeFile("/Users/alice/c", "c");
    platform::test::VirtualTimeScope virtualTime;
    Replies replies;
    std::atomic<bool> reachedB{false};
    platform::setSafeRemoveStepHook([&](const std::string& path) {
        if (path == "/Users/alice/b") {
            reachedB = true;
            replies.waitForCount(1);
        }
        return 0;
    });
    std::thread worker([&] {
        helper().operation(
            {{"/Users/alice/a", {1, 2}}, {"/Users/alice/b", {3, 4}}, {"/Users/alice/c", {5, 6}}},
            replies.block(), c.type, 4);
    });
    // The clock stands until b is in hand.
    while (!reachedB) std::this_thread::yield();
    ASSERT_TRUE(platform::test::pumpUntil([&] { return replies.count() == 1; }, 100));
    worker.join();
    EXPECT_EQ(replies.count(), 1u);
    Reply r = replies.only();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.moduleIndex, 4);
    EXPECT_EQ(r.entry("/Users/alice/a"), c.done);
    EXPECT_EQ(r.entry("/Users/alice/b"), c.timedOut);
    auto cTimedOut = c.timedOut;
    cTimedOut[0] = 5;
    if (cTimedOut.size() == 3) cTimedOut[1] = 6;
    EXPECT_EQ(r.entry("/Users/alice/c"), cTimedOut);
    EXPECT_FALSE(exists("/Users/alice/a"));
    EXPECT_EQ(read("/Users/alice/c"), "c");
    EXPECT_TRUE(seen->logged("helpTool20"));
    EXPECT_FALSE(seen->logged("helpTool21"));
}

INSTANTIATE_TEST_SUITE_P(Operations, TimeOutCases,
                         ::testing::Values(TimeOutCase{"delete", 1, {1, 2, 1}, {3, 4, 2}},
                                           TimeOutCase{"shred", 2, {1, 1}, {3, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The countdown reads the current entry and then hands it to the request: the entry it read may
// have got its result in between. A recorded result stays; the later entries time out.
TEST(RequestProgressTest, ATimeOutLateForAnEntryLeavesItsResult) {
    using errorKind = quorvex::Helper::errorKind;
    struct Case {
        const char* name;
        Int seenAsCurrent;
        size_t recorded;  // entries with a result before the time-out
        std::vector<Int> a, b, c;
        bool ok;
    } cases[] = {
        {"stale index", 0, 1, {1, 2, 1}, {3, 4, 2}, {5, 6, 2}, false},
        {"index of the running entry", 1, 1, {1, 2, 1}, {3, 4, 2}, {5, 6, 2}, false},
        {"all done before the answer", 2, 3, {1, 2, 1}, {3, 4, 1}, {5, 6, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Replies replies;
        auto countdown = quorvex::TimeCountdown::make();
        quorvex::RequestProgress progress({{"/a", {1, 2}}, {"/b", {3, 4}}, {"/c", {5, 6}}},
                                          replies.block(), 3, 0, countdown);
        for (size_t i = 0; i < c.recorded; ++i) {
            ASSERT_TRUE(progress.begin(i, false));
            ASSERT_TRUE(progress.record(i, errorKind::success));
            EXPECT_EQ(countdown->currentFinder(), static_cast<Int>(i + 1));
        }
        progress.overTime(c.seenAsCurrent);
        EXPECT_FALSE(progress.record(c.recorded < 3 ? c.recorded : 2, errorKind::success));
        progress.finish();
        Reply r = replies.only();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.entry("/a"), c.a);
        EXPECT_EQ(r.entry("/b"), c.b);
        EXPECT_EQ(r.entry("/c"), c.c);
    }
}

TEST(TimeCountdownTest, RestartCountsFromZeroAndCallsOnlyTheNewHandler) {
    platform::test::VirtualTimeScope virtualTime;
    auto seen = std::make_shared<Observed>();
    auto countdown = quorvex::TimeCountdown::make(
        1.0, [seen](const std::string& line) { seen->update([&] { seen->log.push_back(line); }); });
    auto calls = std::make_shared<std::vector<std::pair<int, Int>>>();
    countdown->startTimeOut(5, [seen, calls](Int j) {
        seen->update([&] { calls->push_back({1, j}); });
    });
    ASSERT_TRUE(platform::test::pumpUntil([&] { return seen->logged("helpTool3"); }, 100));
    countdown->setCurrentFinder(7);
    countdown->startTimeOut(2, [seen, calls](Int j) {
        seen->update([&] { calls->push_back({2, j}); });
    });
    ASSERT_TRUE(platform::test::pumpUntil([&] { return countdown->hasEnded(); }, 100));
    platform::test::pumpPending();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(*calls, (std::vector<std::pair<int, Int>>{{2, 7}}));
    EXPECT_EQ(countdown->currentTime(), 0);
}

}  // namespace
}  // namespace quorvextest
