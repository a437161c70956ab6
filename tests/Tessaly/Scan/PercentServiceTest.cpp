/*
 * Runs a progress reporter on the main run loop under virtual time and compares the exact
 * fractions its callback receives. A test makes a service around record(), starts it, marks steps
 * finished with progressStep() and moves time on with ticks(); the callback appends to the
 * fixture's reports, which the test then reads. Ticks come when the loop is run, so steps finished
 * between startTime() and ticks() all count at the first tick.
 */
#include "Tessaly/Scan/PercentService.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "Platform/Dispatch/RunLoop.h"

using tessaly::PercentService;

// Only the factory makes a service, so startTime() always finds a shared owner.
static_assert(!std::is_constructible_v<PercentService, tessaly::PercentCallback, platform::Int>);
static_assert(
    !std::is_constructible_v<PercentService, tessaly::PercentCallback, platform::Int, float>);
// A copy would be a service that no shared pointer owns, which the factory rule above excludes.
static_assert(!std::is_copy_constructible_v<PercentService>);

namespace {

class PercentServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::RunLoop::main().setVirtualTime(true); }
    void TearDown() override {
        // Work already due runs while time is still virtual, so it is not left on the shared loop
        // for the next test.
        platform::RunLoop::main().runFor(0.01);
        platform::RunLoop::main().setVirtualTime(false);
    }
    // Runs the main loop for n ticks of the service's interval.
    void ticks(int n) { platform::RunLoop::main().runFor(n * PercentService::tickInterval + 0.05); }

    std::vector<float> reports;
    tessaly::PercentCallback record() {
        return [this](float f) { reports.push_back(f); };
    }
};

}  // namespace

TEST_F(PercentServiceTest, ClimbsByIncrementsAndStopsWithOne) {
    auto service = PercentService::make(record(), 3);
    service->startTime();
    service->progressStep();
    ticks(8);
    // The displayed value climbs 0.2 per tick while it is below the finished count.
    std::vector<float> expected;
    // Adds 0.2f again and again, as the service does, instead of multiplying: rounding then
    // matches and the floats can be compared exactly.
    float s = 0;
    while (s < 1.0f) expected.push_back((s += 0.2f) / 3.0f);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(reports, expected);

    service->progressStep();
    ticks(8);
    while (s < 2.0f) expected.push_back((s += 0.2f) / 3.0f);
    ASSERT_EQ(expected.size(), 10u);  // the float sum passes 2 after five more increments
    EXPECT_EQ(reports, expected);

    // The third step completes the total, so the next tick reports 1.0 at once instead of climbing
    // from 2 to 3, and the second tick finds no timer.
    service->progressStep();
    ticks(2);
    expected.push_back(1.0f);
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(service->timer(), nullptr);
    ticks(5);
    EXPECT_EQ(reports.size(), 11u);
}

// With an increment of 1 a single tick covers a finished step, 0 to 1 giving 1/3. The other two
// ticks of each wait report nothing, as the value is no longer below the count.
TEST_F(PercentServiceTest, WholeStepsReportOncePerStep) {
    auto service = PercentService::make(record(), 3, 1.0f);
    service->startTime();
    service->progressStep();
    ticks(3);
    service->progressStep();
    ticks(3);
    service->progressStep();
    ticks(3);
    EXPECT_EQ(reports, (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));
}

TEST_F(PercentServiceTest, FinishedBeforeFirstTickReportsOnlyOne) {
    auto service = PercentService::make(record(), 3);
    for (int i = 0; i < 3; ++i) service->progressStep();
    service->startTime();
    ticks(4);
    EXPECT_EQ(reports, (std::vector<float>{1.0f}));
}

// Zero finished steps already meet a total of zero, so the first tick ends the run with 1.0 and no
// 0/0 is reported.
TEST_F(PercentServiceTest, ZeroStepsReportOneOnFirstTick) {
    auto service = PercentService::make(record(), 0);
    service->startTime();
    ticks(3);
    EXPECT_EQ(reports, (std::vector<float>{1.0f}));
}

// Three steps against a total of two: the end must be recognised at or above the total, since a
// test for equality would miss it.
TEST_F(PercentServiceTest, ExtraStepsStillStopTheTimer) {
    auto service = PercentService::make(record(), 2, 1.0f);
    service->startTime();
    for (int i = 0; i < 3; ++i) service->progressStep();
    ticks(3);
    EXPECT_EQ(reports, (std::vector<float>{1.0f}));
    EXPECT_EQ(service->timer(), nullptr);
}

TEST_F(PercentServiceTest, StopTimeReportsOneEachCallAndEndsTicking) {
    auto service = PercentService::make(record(), 5);
    service->stopTime();  // never started
    EXPECT_EQ(reports, (std::vector<float>{1.0f}));
    service->startTime();
    service->progressStep();
    ticks(1);
    ASSERT_EQ(reports.size(), 2u);
    service->stopTime();
    service->stopTime();
    ticks(5);
    EXPECT_EQ(reports, (std::vector<float>{1.0f, 0.2f / 5, 1.0f, 1.0f}));
}

TEST_F(PercentServiceTest, RunningServiceIsKeptAliveByItsTimer) {
    std::weak_ptr<PercentService> weak;
    {
        auto service = PercentService::make(record(), 1, 1.0f);
        service->startTime();
        weak = service;
    }
    EXPECT_FALSE(weak.expired());
    weak.lock()->progressStep();
    // The tick that reports 1.0 also drops the timer, and with it the last owner of the service.
    ticks(2);
    EXPECT_EQ(reports, (std::vector<float>{1.0f}));
    EXPECT_TRUE(weak.expired());
}

// The timer and its run loop are properties like any other: a service started and then given
// no timer ticks on, and its stop reports 1.0 without one.
TEST_F(PercentServiceTest, TimerAndRunLoopAreSettable) {
    auto service = PercentService::make(record(), 2, 1.0f);
    service->startTime();
    auto timer = service->timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(service->currentRunLoop(), &platform::RunLoop::main());
    service->setTimer(nullptr);
    service->setCurrentRunLoop(nullptr);
    EXPECT_EQ(service->timer(), nullptr);
    service->progressStep();
    ticks(1);
    EXPECT_EQ(reports, (std::vector<float>{0.5f}));
    // stopTime() can only invalidate a timer the service holds, so the timer is handed back first.
    service->setTimer(timer);
    service->setCurrentRunLoop(&platform::RunLoop::main());
    service->stopTime();
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(reports, (std::vector<float>{0.5f, 1.0f}));
}
