#pragma once
// The serial task runner of the in-house thread framework.
//
// Tasks of one runner never overlap and run in hand-in order; exactly one of the task and its
// errorHandle runs per hand-in. syncRun from a task of the same runner (directly, or further
// down a chain of syncRun calls into other runners) runs the task in place. A runner is a strand
// on the global pool, not a thread of its own; a syncRun caller runs its task on its own thread
// once the runner is free.
//
// It refuses a task only once stopped: a hand-in after stop() gets errorHandle(STOPPED) on the
// caller's thread before the call returns; a task queued before stop() but not yet started gets
// errorHandle(STOPPED) on the runner, in its turn. stop() does not wait for a running task.
// Dropping the last reference to a runner with tasks still queued is safe: they still run.

#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"

namespace platform {

enum class GCDQOS { USERINTERACTIVE, USERINITIATED, DEFAULT, UTILITY, BACKGROUND };

struct JThreadSatefy {
    enum class THREADRUNERROR {
        STOPPED,  // the runner was stopped
        UNKNOWN,  // never produced here; callers treat it like any other refusal
    };
};

class SerialGCDService {
  public:
    using Task = std::function<void()>;
    using ErrorHandle = std::function<void(JThreadSatefy::THREADRUNERROR)>;

    explicit SerialGCDService(GCDQOS qos = GCDQOS::DEFAULT);
    SerialGCDService(const SerialGCDService&) = delete;
    SerialGCDService& operator=(const SerialGCDService&) = delete;

    // Queues the task and returns.
    void asyncRun(Task task, ErrorHandle errorHandle);
    // Returns after the task (or errorHandle) has run.
    void syncRun(Task task, ErrorHandle errorHandle);
    // Idempotent; safe from any thread and from the runner's own tasks.
    void stop();
    bool isStopped() const;
    GCDQOS qos() const { return qos_; }

  private:
    struct State;
    GCDQOS qos_;
    std::shared_ptr<State> state_;
    DispatchQueue queue_;
};

// Hands the task in again whenever the runner refuses it for a reason other than a stop; after a
// stop it is dropped.
void asyncRunRetrying(const std::shared_ptr<SerialGCDService>& runner, SerialGCDService::Task task);
void syncRunRetrying(const std::shared_ptr<SerialGCDService>& runner, SerialGCDService::Task task);

}  // namespace platform
