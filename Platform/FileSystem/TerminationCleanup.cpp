#include "Platform/FileSystem/TerminationCleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

constexpr int kSlots = 16;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: lock-free atomics and names written before their folder's
// descriptor is published.
std::atomic<pid_t> groups[kSlots];
struct FileSlot {
    std::atomic<int> folder{-1};
    char name[NAME_MAX + 1] = {};
};
FileSlot files[kSlots];
// guards files between the ones who mark and unmark, never taken by the handler
std::mutex slotsMutex;

// A child being started whose group is not marked yet, and the signal that came meanwhile.
std::atomic<int> launching{0};
std::atomic<int> pendingSignal{0};

void cleanUp() {
    for (auto& group : groups) {
        pid_t g = group.load();
        if (g > 0) ::kill(-g, SIGKILL);
    }
    for (auto& file : files) {
        int folder = file.folder.load();
        if (folder >= 0) ::unlinkat(folder, file.name, 0);
    }
}

void endBy(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A program that says what an interrupted run did: the first SIGINT is noted for it, not ended.
std::atomic<bool> interruptDeferred{false};
std::atomic<bool> interruptSeen{false};

void onTerminationSignal(int sig) {
    const int saved = errno;
    if (sig == SIGINT && interruptDeferred.load() && !interruptSeen.exchange(true)) {
        cleanUp();
        errno = saved;
        return;
    }
    pendingSignal.store(sig);
    cleanUp();
    // A child started this moment is not marked yet: its launch ends the process instead.
    if (launching.load() == 0) endBy(sig);
    errno = saved;
}

std::mutex spaceHookMutex;  // guards spaceHookBytes
std::optional<std::optional<std::uint64_t>> spaceHookBytes;

}  // namespace

void installTerminationCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
        for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
    });
}

void deferInterrupt(bool on) {
    interruptDeferred.store(on);
}

bool interruptCame() {
    return interruptSeen.load();
}

void endByInterrupt() {
    endBy(SIGINT);
    ::_exit(128 + SIGINT);  // not reached: the default action ends the process
}

int removeOnTermination(const std::string& logicalPath) {
    auto parent = openParentNoFollow(logicalPath);
    if (!parent || parent->leaf.size() > NAME_MAX) return 0;
    guardMutationAt(parent->folder.get(), parent->leaf);
    std::lock_guard<std::mutex> lock(slotsMutex);
    for (int i = 0; i < kSlots; ++i) {
        if (files[i].folder.load() >= 0) continue;
        std::memcpy(files[i].name, parent->leaf.c_str(), parent->leaf.size() + 1);
        files[i].folder.store(parent->folder.release());
        return i + 1;
    }
    return 0;
}

void keepOnTermination(int token) {
    if (token < 1 || token > kSlots) return;
    std::lock_guard<std::mutex> lock(slotsMutex);
    // Taken back from the slot the handler reads, and closed.
    UniqueFd(files[token - 1].folder.exchange(-1)).reset();
}

void beginGroupLaunch() {
    launching.fetch_add(1);
}

void endGroupLaunch(pid_t group) {
    if (group > 0)
        for (auto& slot : groups) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, group)) break;
        }
    launching.fetch_sub(1);
    if (int sig = pendingSignal.load()) {
        cleanUp();
        endBy(sig);
    }
}

void forgetGroupOnTermination(pid_t group) {
    if (group <= 0) return;
    for (auto& slot : groups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

std::optional<std::uint64_t> volumeAvailableBytes(const std::string& logicalPath) {
    {
        std::lock_guard<std::mutex> lock(spaceHookMutex);
        if (spaceHookBytes) return *spaceHookBytes;
    }
    struct statvfs st {};
    if (::statvfs(toHostPath(logicalPath).c_str(), &st) != 0) return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{st.f_bavail}, std::uint64_t{st.f_frsize}, &bytes))
        return UINT64_MAX;
    return bytes;
}

void setVolumeAvailableBytesForTesting(std::optional<std::optional<std::uint64_t>> bytes) {
    std::lock_guard<std::mutex> lock(spaceHookMutex);
    spaceHookBytes = bytes;
}

}  // namespace platform
