#include "Platform/XPC/XPCProbe.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/XPC/XPCConnection.h"

namespace platform {
namespace xpc_detail {
namespace {

struct Job {
    std::function<bool()> probe;
    uid_t account = 0;
    bool done = false;
    bool result = false;
    bool abandoned = false;
};

// Threads that are idle wait a while for the next probe, so a busy listener starts few.
constexpr auto kIdleRetire = std::chrono::seconds(10);
constexpr std::size_t kMaxIdle = 8;

struct Pool {
    std::mutex m;  // guards jobs and idle (with work and finished)
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> jobs;
    std::size_t idle = 0;
    std::map<uid_t, std::size_t> lost;
    std::map<uid_t, std::size_t> running;  // probes handed in and not yet back or written off
    std::atomic<long long> deadlineMs{0};
    std::function<void(uid_t)> seam;

    void serve() {
        std::unique_lock<std::mutex> lock(m);
        while (true) {
            if (jobs.empty()) {
                if (idle >= kMaxIdle) return;
                ++idle;
                bool woken = work.wait_for(lock, kIdleRetire, [&] { return !jobs.empty(); });
                --idle;
                if (!woken) return;
            }
            std::shared_ptr<Job> job = std::move(jobs.front());
            jobs.pop_front();
            std::function<void(uid_t)> before = seam;
            lock.unlock();
            bool result = false;
            try {
                if (before) before(job->account);
                result = job->probe();
            } catch (...) {
                result = false;
            }
            lock.lock();
            if (!job->abandoned) {
                auto it = running.find(job->account);
                if (it != running.end() && --it->second == 0) running.erase(it);
            }
            job->done = true;
            job->result = result;
            job->probe = nullptr;
            if (job->abandoned) {
                // Written off: it gives its account's share back and does no more work.
                auto it = lost.find(job->account);
                if (it != lost.end() && --it->second == 0) lost.erase(it);
                return;
            }
            finished.notify_all();
        }
    }
};

Pool& pool() {
    static Pool* p = new Pool;  // probe threads may outlive every static destructor
    return *p;
}

}  // namespace

std::chrono::milliseconds peerProbeDeadline() {
    long long ms = pool().deadlineMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kPeerProbeDeadline;
}

bool accountLostTooManyProbes(uid_t account) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.m);
    auto it = p.lost.find(account);
    return it != p.lost.end() && it->second >= kMaxLostProbesPerAccount;
}

std::optional<bool> runPeerProbe(uid_t account, std::function<bool()> probe) {
    Pool& p = pool();
    auto job = std::make_shared<Job>();
    job->probe = std::move(probe);
    job->account = account;
    const auto deadline = std::chrono::steady_clock::now() + peerProbeDeadline();
    std::unique_lock<std::mutex> lock(p.m);
    // Once one was lost, those still out count too: no more than the bound are ever lost.
    if (auto it = p.lost.find(account); it != p.lost.end() && it->second + p.running[account] >= kMaxLostProbesPerAccount)
        return std::nullopt;
    ++p.running[account];
    p.jobs.push_back(job);
    // Each waiting thread takes one probe: a probe that hangs never holds up another.
    if (p.jobs.size() > p.idle) {
        try {
            std::thread([&p] { p.serve(); }).detach();
        } catch (...) {
            p.jobs.pop_back();
            if (--p.running[account] == 0) p.running.erase(account);
            return std::nullopt;
        }
    } else {
        p.work.notify_one();
    }
    if (p.finished.wait_until(lock, deadline, [&] { return job->done; })) return job->result;
    if (--p.running[account] == 0) p.running.erase(account);
    // Taken by no thread yet: it never runs.
    for (auto it = p.jobs.begin(); it != p.jobs.end(); ++it)
        if (*it == job) {
            p.jobs.erase(it);
            return std::nullopt;
        }
    job->abandoned = true;
    ++p.lost[account];
    return std::nullopt;
}

}  // namespace xpc_detail

void setXPCPeerProbeDeadlineForTesting(std::chrono::milliseconds deadline) {
    xpc_detail::pool().deadlineMs = deadline.count();
}

void setXPCPeerProbeSeamForTesting(std::function<void(uid_t account)> seam) {
    auto& p = xpc_detail::pool();
    std::function<void(uid_t)> old;
    std::lock_guard<std::mutex> lock(p.m);
    old = std::move(p.seam);
    p.seam = std::move(seam);
}

}  // namespace platform
