/*
 * Works out how many threads can run at once: the CPUs of the affinity mask, lowered by the cgroup
 * quota rounded up to whole CPUs. availableProcessorCount gathers both inputs once, in a static,
 * and processorCountFrom does the arithmetic on its arguments alone.
 */
#include "Platform/System/Processors.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform {

std::size_t processorCountFrom(std::size_t affinityCount, const char* cpuMaxText) {
    std::size_t count = affinityCount > 0 ? affinityCount : 1;
    if (!cpuMaxText) return count;
    std::istringstream in(cpuMaxText);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return count;
    char* end = nullptr;
    long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end == quota.c_str() || *end != '\0' || q <= 0) return count;
    // A quota of 1.5 CPUs lets two threads make progress.
    long long cpus = (q + period - 1) / period;
    if (cpus < 1) cpus = 1;
    // The quota can only lower the count: "200000 100000" gives 2, which replaces an affinity of 8
    // but not one of 1.
    return static_cast<std::size_t>(cpus) < count ? static_cast<std::size_t>(cpus) : count;
}

namespace {

std::size_t affinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // Reached when the call fails, as it does where the kernel's CPU mask is larger than
    // cpu_set_t.
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// The machine's own cgroup file, not one below the file-system root: it describes this process.
std::string cpuMax() {
    std::ifstream in("/sys/fs/cgroup/cpu.max");
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

std::size_t availableProcessorCount() {
    static const std::size_t count = [] {
        const std::string text = cpuMax();
        return processorCountFrom(affinityCount(), text.empty() ? nullptr : text.c_str());
    }();
    return count;
}

}  // namespace platform
