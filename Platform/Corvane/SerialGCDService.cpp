/*
 * Runs tasks on one serial queue behind a stop flag that the queued blocks share. The flag is read
 * twice, on the caller's thread before queueing and on the queue just before the task would start,
 * so a stop between the two still turns the task into an errorHandle call. The retrying functions
 * are built on top: their errorHandle hands the same task in again.
 */
#include "Platform/Corvane/SerialGCDService.h"

#include <atomic>

namespace platform {

struct SerialGCDService::State {
    std::atomic<bool> stopped{false};
};

namespace {

QoSClass toQoSClass(GCDQOS qos) {
    switch (qos) {
        case GCDQOS::USERINTERACTIVE:
            return QoSClass::UserInteractive;
        case GCDQOS::USERINITIATED:
            return QoSClass::UserInitiated;
        case GCDQOS::UTILITY:
            return QoSClass::Utility;
        case GCDQOS::BACKGROUND:
            return QoSClass::Background;
        case GCDQOS::DEFAULT:
            break;
    }
    // DEFAULT ends here, as would a value outside the enumerators.
    return QoSClass::Default;
}

void refuse(const SerialGCDService::ErrorHandle& errorHandle) {
    // An empty handle is allowed; the refusal then goes unreported.
    if (errorHandle) errorHandle(JThreadSatefy::THREADRUNERROR::STOPPED);
}

}  // namespace

SerialGCDService::SerialGCDService(GCDQOS qos)
    : qos_(qos),
      state_(std::make_shared<State>()),
      queue_(DispatchQueue::makeSerial("SerialGCDService", toQoSClass(qos))) {}

void SerialGCDService::asyncRun(Task task, ErrorHandle errorHandle) {
    if (state_->stopped.load(std::memory_order_acquire)) {
        refuse(errorHandle);
        return;
    }
    // The state travels with the task, so a runner dropped with work queued stays consistent.
    queue_.async([state = state_, task = std::move(task), errorHandle = std::move(errorHandle)] {
        // Read again because stop() may have come while the block waited in line. An empty task is
        // skipped without calling errorHandle.
        if (state->stopped.load(std::memory_order_acquire)) {
            refuse(errorHandle);
        } else if (task) {
            task();
        }
    });
}

void SerialGCDService::syncRun(Task task, ErrorHandle errorHandle) {
    if (state_->stopped.load(std::memory_order_acquire)) {
        refuse(errorHandle);
        return;
    }
    // Capturing by reference works because sync returns only after the block has run, so both
    // parameters outlive it.
    queue_.sync([state = state_, &task, &errorHandle] {
        if (state->stopped.load(std::memory_order_acquire)) {
            refuse(errorHandle);
        } else if (task) {
            task();
        }
    });
}

void SerialGCDService::stop() {
    // Pairs with the acquire loads: a thread that sees the flag set also sees what was written
    // before stop().
    state_->stopped.store(true, std::memory_order_release);
}

bool SerialGCDService::isStopped() const {
    return state_->stopped.load(std::memory_order_acquire);
}

void asyncRunRetrying(const std::shared_ptr<SerialGCDService>& runner,
                      SerialGCDService::Task task) {
    // The handler holds the runner and a copy of the task, so both last as long as the queued
    // block. STOPPED ends the chain.
    runner->asyncRun(task, [runner, task](JThreadSatefy::THREADRUNERROR error) {
        if (error != JThreadSatefy::THREADRUNERROR::STOPPED) asyncRunRetrying(runner, task);
    });
}

void syncRunRetrying(const std::shared_ptr<SerialGCDService>& runner, SerialGCDService::Task task) {
    runner->syncRun(task, [runner, task](JThreadSatefy::THREADRUNERROR error) {
        if (error != JThreadSatefy::THREADRUNERROR::STOPPED) syncRunRetrying(runner, task);
    });
}

}  // namespace platform
