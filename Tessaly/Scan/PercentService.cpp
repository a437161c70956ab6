/*
 * Turns counted sub-tasks into a smoothly rising fraction for a progress callback. Workers only
 * raise an atomic counter; a repeating timer, started by startTime, moves singleStep_ after it and
 * reports the quotient with totalStep_. Once the counter reaches the total, the tick stops the
 * timer and reports 1.0. Two locks are used: reportMutex_ puts starts, stops and reports in
 * sequence, and mutex_ guards the properties for short moments. Where both are needed,
 * reportMutex_ is taken first.
 */
#include "Tessaly/Scan/PercentService.h"

#include "Platform/Dispatch/RunLoop.h"

namespace tessaly {

std::shared_ptr<PercentService> PercentService::make(PercentCallback progressFunc, Int totalStep,
                                                     float increaseValue) {
    return std::make_shared<PercentService>(Passkey(), std::move(progressFunc), totalStep,
                                            increaseValue);
}

PercentService::PercentService(Passkey, PercentCallback progressFunc, Int totalStep,
                               float increaseValue)
    : progressFunc_(std::move(progressFunc)),
      totalStep_(totalStep),
      increaseValue_(increaseValue) {}

PercentService::~PercentService() = default;

// Returns a copy, so the caller can invoke the callback after the lock is released.
PercentCallback PercentService::progressFunc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progressFunc_;
}
void PercentService::setProgressFunc(PercentCallback f) {
    std::lock_guard<std::mutex> lock(mutex_);
    progressFunc_ = std::move(f);
}
PercentService::Int PercentService::totalStep() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalStep_;
}
// Takes effect at the next tick: a total at or below the current step ends the run there.
void PercentService::setTotalStep(Int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalStep_ = v;
}
float PercentService::singleStep() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return singleStep_;
}
void PercentService::setSingleStep(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    singleStep_ = v;
}
float PercentService::increaseValue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return increaseValue_;
}
void PercentService::setIncreaseValue(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    increaseValue_ = v;
}
std::shared_ptr<platform::Timer> PercentService::timer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_;
}
// Only swaps the stored pointer; the old timer is not invalidated and the new one is not
// scheduled.
void PercentService::setTimer(std::shared_ptr<platform::Timer> t) {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = std::move(t);
}
platform::RunLoop* PercentService::currentRunLoop() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentRunLoop_;
}
void PercentService::setCurrentRunLoop(platform::RunLoop* loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentRunLoop_ = loop;
}

// Reports nothing itself and takes no lock, so workers are not held up by a slow callback.
void PercentService::progressStep() {
    currentStep_.fetch_add(1);
}

// Neither currentStep_ nor singleStep_ is reset, so a restarted service goes on from the values it
// had.
void PercentService::startTime() {
    std::lock_guard<std::recursive_mutex> reporting(reportMutex_);
    // The scheduled timer holds the service until it is invalidated.
    const std::uint64_t run = ++run_;
    auto timer = platform::Timer::make(
        tickInterval, true,
        [self = shared_from_this(), run](platform::Timer&) { self->tick(run); });
    platform::RunLoop* loop = &platform::RunLoop::main();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer_ = timer;
        currentRunLoop_ = loop;
    }
    // The timer is stored before it is scheduled, so that a stop set off by a tick finds it and
    // can invalidate it.
    loop->add(timer, platform::RunLoopMode::Default);
}

// Raising run_ first makes ticks of the stopped run stale. The 1.0 is reported even when no timer
// was running, so two calls report it twice.
void PercentService::stopTime() {
    std::lock_guard<std::recursive_mutex> reporting(reportMutex_);
    ++run_;
    std::shared_ptr<platform::Timer> timer;
    PercentCallback f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::move(timer_);
        timer_.reset();
        if (timer) currentRunLoop_ = nullptr;
        f = progressFunc_;
    }
    // Both the invalidation and the callback happen after mutex_ is released, since the callback
    // may use the accessors, which lock it.
    if (timer) timer->invalidate();
    if (f) f(1.0f);
}

void PercentService::tick(std::uint64_t run) {
    // run_ is a plain integer, so the lock must be held before comparing. If run 1 is stopped,
    // run_ becomes 2 and a late tick carrying 1 returns.
    std::lock_guard<std::recursive_mutex> reporting(reportMutex_);
    // A tick that started before its run was stopped may still arrive here.
    if (run != run_) return;
    updatePercent();
}

void PercentService::updatePercent() {
    std::lock_guard<std::recursive_mutex> reporting(reportMutex_);
    // ">=" rather than equality: an extra step must never leave the timer ticking for ever.
    PercentCallback f;
    float report = 0;
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Int current = currentStep_.load();
        if (current >= totalStep_) {
            finished = true;
        } else if (singleStep_ < static_cast<float>(current)) {
            // With a total of 4, an increase of 0.2 and one finished step, five ticks report about
            // 0.05, 0.10, 0.15, 0.20 and 0.25; then nothing is reported until another step
            // finishes.
            singleStep_ += increaseValue_;
            report = singleStep_ / static_cast<float>(totalStep_);
            f = progressFunc_;
        }
    }
    if (finished) {
        // Called only after mutex_ is released: stopTime locks it again, and it is not recursive.
        // reportMutex_ is, so holding it here is fine.
        stopTime();
    } else if (f) {
        f(report);  // outside the property lock: the callback may read the service
    }
}

}  // namespace tessaly
