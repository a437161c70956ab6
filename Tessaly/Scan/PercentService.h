#pragma once
// Smoothed progress: a 0.1-second timer on the main run loop moves the displayed value towards
// the number of finished sub-tasks by a fixed increment per tick.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/Base/Types.h"
#include "Tessaly/Scan/ScanCallbacks.h"

namespace platform {
class Timer;
class RunLoop;
}  // namespace platform

namespace tessaly {

class PercentService : public std::enable_shared_from_this<PercentService> {
  public:
    using Int = platform::Int;

    // The only way to make a service: the running timer holds it, so it always has a shared
    // owner.
    static std::shared_ptr<PercentService> make(PercentCallback progressFunc, Int totalStep,
                                                float increaseValue = 0.2f);
    ~PercentService();
    PercentService(const PercentService&) = delete;
    PercentService& operator=(const PercentService&) = delete;

    PercentCallback progressFunc() const;
    void setProgressFunc(PercentCallback f);
    Int totalStep() const;
    void setTotalStep(Int v);
    Int currentStep() const { return currentStep_.load(); }
    void setCurrentStep(Int v) { currentStep_.store(v); }
    float singleStep() const;
    void setSingleStep(float v);
    float increaseValue() const;
    void setIncreaseValue(float v);
    std::shared_ptr<platform::Timer> timer() const;
    void setTimer(std::shared_ptr<platform::Timer> t);
    platform::RunLoop* currentRunLoop() const;
    void setCurrentRunLoop(platform::RunLoop* loop);

    // One sub-task finished; safe from any thread.
    void progressStep();
    // Schedules the repeating tick on the main run loop.
    void startTime();
    // Ends the ticking and reports 1.0 on the calling thread; safe from any thread. Reports
    // never overlap, and no tick's fraction follows the 1.0, so the callback must not wait for
    // the main thread.
    void stopTime();
    // One tick (the timer's action).
    void updatePercent();

    static constexpr double tickInterval = 0.1;

  private:
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    PercentService(Passkey, PercentCallback progressFunc, Int totalStep, float increaseValue);

  private:
    void tick(std::uint64_t run);

    // Held while a fraction is worked out and reported, so reports come one at a time and in
    // order; recursive because the callback may stop the service.
    std::recursive_mutex reportMutex_;
    // Counts starts and stops: a tick of a run that was stopped since reports nothing.
    std::uint64_t run_ = 0;
    mutable std::mutex mutex_;  // guards progressFunc_, totalStep_ and singleStep_
    PercentCallback progressFunc_;
    Int totalStep_;
    std::atomic<Int> currentStep_{0};
    float singleStep_ = 0;
    float increaseValue_;
    std::shared_ptr<platform::Timer> timer_;
    platform::RunLoop* currentRunLoop_ = nullptr;
};

}  // namespace tessaly
