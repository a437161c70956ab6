// The loop clock, the elastic global pool and the scheduler of delayed work.

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "Platform/Base/UniqueFd.h"
#include "Platform/Dispatch/DispatchInternal.h"
#include "Platform/System/Processors.h"

namespace platform::dispatch_detail {

Nanos toNanos(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= 1e9) return kForever;  // about 30 years: "never" for our purposes
    return static_cast<Nanos>(std::llround(seconds * 1e9));
}

// ---- Clock ----

Clock& Clock::shared() {
    static Clock* clock = new Clock();
    return *clock;
}

Nanos Clock::steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Nanos Clock::now() const {
    std::lock_guard lock(mutex_);
    if (virtual_.load(std::memory_order_relaxed)) return virtualNow_;
    return steadyNow() + offset_;
}

void Clock::setVirtual(bool on) {
    std::lock_guard lock(mutex_);
    bool was = virtual_.load(std::memory_order_relaxed);
    if (was == on) return;
    if (on) {
        virtualNow_ = steadyNow() + offset_;
    } else {
        // Real time picks up where virtual time stopped, so nothing scheduled moves back.
        offset_ = virtualNow_ - steadyNow();
    }
    virtual_.store(on, std::memory_order_release);
}

void Clock::advanceTo(Nanos t) {
    std::lock_guard lock(mutex_);
    if (virtual_.load(std::memory_order_relaxed) && t > virtualNow_) virtualNow_ = t;
}

std::chrono::steady_clock::time_point Clock::toSteady(Nanos t) const {
    Nanos offset;
    {
        std::lock_guard lock(mutex_);
        offset = offset_;
    }
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t - offset));
}

// ---- Pool ----

namespace {

GlobalPoolSettings resolved(GlobalPoolSettings s) {
    // As many workers as the CPUs this process may run on: on one core a second worker only
    // takes turns with the first.
    if (s.minThreads <= 0) s.minThreads = static_cast<int>(platform::availableProcessorCount());
    s.maxThreads = std::max(s.maxThreads, s.minThreads);
    if (!(s.growDelaySeconds > 0)) s.growDelaySeconds = 0.001;
    if (!(s.idleRetireSeconds > 0)) s.idleRetireSeconds = 0.001;
    return s;
}

}  // namespace

Pool& Pool::shared() {
    // Never destroyed: detached workers may still be running at exit.
    static Pool* pool = new Pool();
    return *pool;
}

Pool::Pool() : settings_(resolved(GlobalPoolSettings{})) {}

void Pool::configure(const GlobalPoolSettings& settings) {
    {
        std::lock_guard lock(mutex_);
        settings_ = resolved(settings);
        ++settingsGeneration_;
    }
    // Idle workers look again at whether they are surplus and how long they may idle.
    workCv_.notify_all();
    managerCv_.notify_all();
}

GlobalPoolSettings Pool::settings() {
    std::lock_guard lock(mutex_);
    return settings_;
}

int Pool::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_;
}

void Pool::spawnLocked() {
    ++threads_;
    try {
        std::thread([this] { workerMain(); }).detach();
    } catch (const std::system_error& e) {
        --threads_;
        std::fprintf(stderr, "dispatch: cannot start a worker thread: %s\n", e.what());
    }
}

void Pool::submit(Block block) {
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    bool wakeWorker = false;
    bool wakeManager = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(block));
        if (idle_ > 0) {
            // One wake-up in flight at a time; the woken worker passes it on if more is queued,
            // so a burst of hand-ins does not cost a wake-up each.
            if (wakeTokens_ == 0) wakeWorkerLocked(wakeWorker);
        } else if (threads_ < settings_.minThreads) {
            spawnLocked();
        } else {
            wakeManager = alertManagerLocked();
        }
    }
    if (wakeWorker) workCv_.notify_one();
    if (wakeManager) managerCv_.notify_one();
}

bool Pool::alertManagerLocked() {
    // Queued work and no worker free or waking: the manager watches for a stall.
    if (tasks_.empty() || idle_ > 0 || wakeTokens_ > 0 || managerWatching_ ||
        threads_ >= settings_.maxThreads) {
        return false;
    }
    if (!managerStarted_) {
        managerStarted_ = true;
        try {
            std::thread([this] { managerMain(); }).detach();
        } catch (const std::system_error& e) {
            managerStarted_ = false;
            std::fprintf(stderr, "dispatch: cannot start the pool manager: %s\n", e.what());
            return false;
        }
    }
    // Set here so that a burst of hand-ins wakes the manager only once.
    managerWatching_ = true;
    return true;
}

void Pool::wakeWorkerLocked(bool& notify) {
    --idle_;
    ++wakeTokens_;
    notify = true;
}

// The CPU time a worker has used so far, in nanoseconds; -1 once it cannot be read.
std::int64_t Pool::cpuNanos(const Worker& worker) {
    timespec ts{};
    if (!worker.hasClock || ::clock_gettime(worker.clock, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the worker is running or waiting only for a CPU: on a loaded core a computing worker
// may get little CPU time within one grow delay.
bool Pool::runnable(const Worker& worker) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", worker.tid);
    ssize_t n = -1;
    char text[512];
    if (const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC)); fd)
        n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const char* end = std::strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'R';
}

void Pool::workerMain() {
    std::unique_lock lock(mutex_);
    auto self = workers_.emplace(workers_.end());
    self->hasClock = ::pthread_getcpuclockid(::pthread_self(), &self->clock) == 0;
    self->tid = static_cast<long>(::syscall(SYS_gettid));
    for (;;) {
        if (!tasks_.empty()) {
            Block block = std::move(tasks_.front());
            tasks_.pop_front();
            ++dequeues_;
            bool wakeAnother = false;
            bool wakeManager = false;
            if (!tasks_.empty() && idle_ > 0 && wakeTokens_ == 0) {
                wakeWorkerLocked(wakeAnother);
            } else {
                // This block may never return (it may wait on work queued behind it).
                wakeManager = alertManagerLocked();
            }
            lock.unlock();
            if (wakeAnother) workCv_.notify_one();
            if (wakeManager) managerCv_.notify_one();
            block();
            block = nullptr;  // what the block captured goes before it counts as done
            if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
                Clock::shared().isVirtual()) {
                wakeMainLoop();
            }
            lock.lock();
            continue;
        }
        ++idle_;
        const std::uint64_t generation = settingsGeneration_;
        auto wakeUp = [this, generation] {
            return wakeTokens_ > 0 || settingsGeneration_ != generation;
        };
        bool woken;
        if (threads_ > settings_.minThreads) {
            auto retire = std::chrono::nanoseconds(toNanos(settings_.idleRetireSeconds));
            woken = workCv_.wait_for(lock, retire, wakeUp);
        } else {
            workCv_.wait(lock, wakeUp);
            woken = true;
        }
        if (woken && wakeTokens_ > 0) {
            --wakeTokens_;  // idle_ was taken down by whoever woke us
            continue;
        }
        --idle_;
        if (woken) continue;  // new settings: wait again under them
        if (tasks_.empty() && threads_ > settings_.minThreads) {
            --threads_;
            workers_.erase(self);
            return;
        }
    }
}

void Pool::managerMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty() || idle_ > 0 || wakeTokens_ > 0 || threads_ >= settings_.maxThreads) {
            managerWatching_ = false;
            managerCv_.wait(lock);
            continue;
        }
        managerWatching_ = true;
        // Work is queued and no worker is free. Grow only when no worker has taken a block for
        // a whole grow delay: busy workers chewing through a burst of short blocks are fine,
        // workers all stuck in blocking calls are not.
        // Nor while the workers running keep the CPUs busy: a long block that computes is no
        // stall, and another worker beside it would only take turns on the same cores.
        const std::uint64_t seen = dequeues_;
        for (Worker& worker : workers_) worker.cpuSeen = cpuNanos(worker);
        const auto delay = std::chrono::nanoseconds(toNanos(settings_.growDelaySeconds));
        managerCv_.wait_for(lock, delay);
        if (dequeues_ != seen || tasks_.empty() || idle_ > 0 || wakeTokens_ > 0 ||
            threads_ >= settings_.maxThreads) {
            continue;
        }
        size_t computing = 0;
        for (const Worker& worker : workers_) {
            const std::int64_t now = cpuNanos(worker);
            if ((worker.cpuSeen >= 0 && now - worker.cpuSeen >= kComputingNanos) ||
                runnable(worker))
                ++computing;
        }
        if (computing >= platform::availableProcessorCount()) continue;
        spawnLocked();
    }
}

// ---- Scheduler ----

Scheduler& Scheduler::shared() {
    static Scheduler* scheduler = new Scheduler();
    return *scheduler;
}

void Scheduler::add(Nanos deadline, Block release) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { threadMain(); }).detach();
        }
        auto it = entries_.emplace(std::make_pair(deadline, sequence_++), std::move(release)).first;
        first = it == entries_.begin();
    }
    if (first) cv_.notify_one();
    // The main loop may be waiting for exactly this in virtual time.
    if (Clock::shared().isVirtual()) wakeMainLoop();
}

std::optional<Nanos> Scheduler::nextDeadline() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first.first;
}

void Scheduler::releaseDue(Nanos now) {
    std::lock_guard lock(mutex_);
    releaseDueLocked(now);
}

void Scheduler::releaseDueLocked(Nanos now) {
    // Released under the lock so that entries reach their queues in deadline order even when
    // the loop and the scheduler thread release at the same moment.
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
        Block release = std::move(entries_.begin()->second);
        entries_.erase(entries_.begin());
        release();
    }
}

void Scheduler::clockChanged() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

void Scheduler::threadMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (entries_.empty()) {
            cv_.wait(lock);
            continue;
        }
        Clock& clock = Clock::shared();
        Nanos first = entries_.begin()->first.first;
        Nanos now = clock.now();
        if (first <= now) {
            releaseDueLocked(now);
        } else if (clock.isVirtual()) {
            cv_.wait(lock);  // the main loop moves virtual time and releases
        } else if (first >= kForever) {
            cv_.wait(lock);
        } else {
            cv_.wait_until(lock, clock.toSteady(first));
        }
    }
}

}  // namespace platform::dispatch_detail
