/*
 * Counts timer ticks and calls a handler once the limit is reached. startTimeOut replaces a
 * running timer with a new one that calls tick on a serial queue. The tick that reaches the limit
 * takes the timer out under mutex_, and cancel takes it the same way, so whichever gets it first
 * decides whether the handler runs.
 */
#include "Quorvex/TimeCountdown.h"

namespace quorvex {

// A tick length of zero or less falls back to one second.
TimeCountdown::TimeCountdown(double tickSeconds, Log log)
    : tickSeconds_(tickSeconds > 0 ? tickSeconds : 1.0), log_(std::move(log)) {}

TimeCountdown::~TimeCountdown() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
}

std::shared_ptr<TimeCountdown> TimeCountdown::make(double tickSeconds, Log log) {
    return std::make_shared<TimeCountdown>(tickSeconds, std::move(log));
}

std::shared_ptr<TimeCountdown> TimeCountdown::shareInstance() {
    static const auto shared = make();
    return shared;
}

void TimeCountdown::startTimeOut(Int outTime, std::function<void(Int)> overTimeHandle) {
    auto handler = std::make_shared<std::function<void(Int)>>(std::move(overTimeHandle));
    std::lock_guard lock(mutex_);
    if (timer_) {
        currentTime_.store(0);
        timer_->cancel();
        timer_.reset();
    }
    if (!currentQueue_)
        currentQueue_ = platform::DispatchQueue::makeSerial("helperToolTimeCountdown",
                                                            platform::QoSClass::Background);
    timer_ = platform::DispatchSourceTimer::make(*currentQueue_);
    // The handler holds this object: the countdown lives until it has run out.
    timer_->setEventHandler(
        [self = shared_from_this(), outTime, handler] { self->tick(outTime, handler); });
    timer_->schedule(0, tickSeconds_);
    timer_->resume();
}

void TimeCountdown::tick(Int outTime, const std::shared_ptr<std::function<void(Int)>>& handler) {
    Int now = currentTime_.fetch_add(1) + 1;
    if (log_) log_("helpTool" + std::to_string(now));
    // Counting from zero with an outTime of 3, the third tick goes on; an outTime of 0 or less
    // ends at the first.
    if (now < outTime) return;
    std::shared_ptr<platform::DispatchSourceTimer> ended;
    {
        std::lock_guard lock(mutex_);
        currentTime_.store(0);
        ended = std::move(timer_);
        // Cancelled meanwhile: its handler is not called.
        if (!ended) return;
        handling_ += 1;
    }
    auto finder = currentFinder_.load();
    // Keeps the handler (and so this object) alive while it runs, past the timer's release.
    auto keep = handler;
    ended->cancel();
    // mutex_ is not held here, so the handler may itself call startTimeOut, cancel or hasEnded
    // without a deadlock.
    if (keep && *keep) (*keep)(finder);
    std::lock_guard lock(mutex_);
    handling_ -= 1;
}

void TimeCountdown::cancel() {
    std::shared_ptr<platform::DispatchSourceTimer> ended;
    {
        std::lock_guard lock(mutex_);
        ended = std::move(timer_);
    }
    if (ended) ended->cancel();
}

bool TimeCountdown::hasEnded() const {
    std::lock_guard lock(mutex_);
    return timer_ == nullptr && handling_ == 0;
}

}  // namespace quorvex
