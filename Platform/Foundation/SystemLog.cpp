#include "Platform/Foundation/SystemLog.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "Platform/Base/Guarded.h"

namespace platform {
namespace {

Guarded<SystemLogSink>& sinkSlot() {
    static Guarded<SystemLogSink> sink;
    return sink;
}

}  // namespace

void setSystemLogSink(SystemLogSink sink) {
    sinkSlot().set(std::move(sink));
}

void NSLog(const std::string& text) {
    // The sink runs under the lock: lines reach it one at a time, in order.
    if (sinkSlot().with([&](const SystemLogSink& sink) {
            if (sink) sink(text);
            return static_cast<bool>(sink);
        }))
        return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char head[128];
    std::snprintf(head, sizeof head, "%s.%03ld %s[%ld:%ld] ", stamp,
                  static_cast<long>(now.tv_usec / 1000), program_invocation_short_name,
                  static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    // One write per line, so lines of several threads do not interleave.
    std::string line = head + text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace platform
