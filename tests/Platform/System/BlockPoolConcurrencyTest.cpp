#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "Platform/System/BlockPool.h"

namespace {

using platform::BlockPool;

// Objects made on several threads are freed on others, and the threads that carved them end:
// no two objects overlap, and every block goes back once its last object is gone.
TEST(BlockPoolConcurrencyTest, BlocksGoBackOnceTheirLastObjectIsFreedOnAnyThread) {
    const std::size_t before = BlockPool::liveBlocks();
    constexpr int kThreads = 4;
    constexpr std::size_t kObjects = 3000;  // a few blocks each
    constexpr std::size_t kBytes = 236;     // rounded up to the alignment
    std::vector<std::vector<unsigned char*>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (std::size_t i = 0; i < kObjects; ++i) {
                auto* p = static_cast<unsigned char*>(BlockPool::allocate(kBytes));
                std::memset(p, t + 1, kBytes);
                made[t].push_back(p);
            }
        });
    for (auto& thread : threads) thread.join();
    threads.clear();

    std::set<unsigned char*> distinct;
    for (int t = 0; t < kThreads; ++t)
        for (unsigned char* p : made[t]) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % BlockPool::kAlignment, 0u);
            EXPECT_TRUE(p[0] == t + 1 && p[kBytes - 1] == t + 1);
            distinct.insert(p);
        }
    EXPECT_EQ(distinct.size(), kThreads * kObjects);

    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (unsigned char* p : made[(t + 1) % kThreads]) BlockPool::deallocate(p);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(BlockPool::liveBlocks(), before);
}

}  // namespace
