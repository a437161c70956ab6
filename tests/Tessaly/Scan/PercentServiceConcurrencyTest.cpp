#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Dispatch/RunLoop.h"
#include "Tessaly/Scan/PercentService.h"
#include "tests/support/MainLoop.h"

using tessaly::PercentService;

// A stop from another thread while a tick is reporting: the two reports never overlap and the
// tick's fraction is out before the 1.0, which is the last report.
TEST(PercentServiceConcurrencyTest, StopDuringATickReportsAfterIt) {
    platform::test::VirtualTimeScope virtualTime;
    std::mutex m;
    std::condition_variable cv;
    bool ticking = false, stopping = false;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<float> delivered;  // in the order the reports returned

    auto service = PercentService::make(
        [&](float f) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (f < 1.0f) {
                std::unique_lock<std::mutex> lock(m);
                ticking = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(2), [&] { return stopping; });
                lock.unlock();
                // Room for a stop that does not wait for this report to reach the callback.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            {
                std::lock_guard<std::mutex> lock(m);
                delivered.push_back(f);
            }
            inside.fetch_sub(1);
        },
        3, 1.0f);
    service->startTime();
    service->progressStep();

    std::thread stopper([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return ticking; });
            stopping = true;
            cv.notify_all();
        }
        service->stopTime();
    });
    ASSERT_TRUE(platform::test::pumpUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return ticking;
    }));
    stopper.join();
    service->progressStep();
    platform::RunLoop::main().runFor(5 * PercentService::tickInterval);

    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(delivered, (std::vector<float>{1.0f / 3, 1.0f}));
    EXPECT_EQ(service->timer(), nullptr);
    EXPECT_EQ(service->currentRunLoop(), nullptr);
}
