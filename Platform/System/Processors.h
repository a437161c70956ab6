#pragma once
// How many CPUs this process may run on: its affinity mask, lowered by a cgroup CPU quota.
// hardware_concurrency() reports every CPU of the machine, so a process pinned to one core or
// held to a quota would start more workers than it can run.

#include <cstddef>

namespace platform {

// At least 1. Read once; later changes of the mask or quota are not seen.
std::size_t availableProcessorCount();

// The count from an affinity count and a quota file's text ("max 100000" or "200000 100000"
// of cgroup v2's cpu.max); exposed for tests.
std::size_t processorCountFrom(std::size_t affinityCount, const char* cpuMaxText);

}  // namespace platform
