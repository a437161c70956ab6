// A build and a search over many nodes at once: filing and probing run on the global pool,
// tables and results change only on the runner.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "Platform/Corvane/SerialGCDService.h"
#include "Tessaly/Tree/LSHService.h"

namespace tessaly {
namespace {

using Int = platform::Int;

TEST(LSHServiceConcurrencyTest, ParallelBuildAndSearchAgreeWithTheirInput) {
    std::mt19937_64 gen(5);
    std::vector<SimilarNodePtr> nodes;
    for (int i = 0; i < 1500; ++i) {
        std::vector<Int> fp(36);
        // A third are blank images; the rest random, each with a twin one bit away.
        const std::uint64_t bitsValue = i < 500 ? 0 : gen();
        for (int b = 0; b < 36; ++b) fp[static_cast<std::size_t>(b)] = (bitsValue >> b) & 1;
        if (i >= 500 && i % 2 == 1) fp = nodes.back()->fingerprint, fp[0] ^= 1;
        nodes.push_back(std::make_shared<SimilarNode>(
            platform::URL::fileURLWithPath("/p/" + std::to_string(i)), std::to_string(i), fp,
            std::vector<Int>{i}, std::vector<Int>{}));
    }
    auto runner = std::make_shared<platform::SerialGCDService>();
    LSHService lsh;
    lsh.setRandomSource([](std::size_t chunk) {
        auto g = std::make_shared<std::mt19937>(static_cast<std::uint32_t>(chunk));
        return std::function<std::uint32_t()>([g] { return static_cast<std::uint32_t>((*g)()); });
    });
    std::promise<LSHService::SearchResult> done;
    lsh.generaTable(runner, nodes, 6, 3, nullptr, [&] {
        lsh.search(nodes, 100, 3, 2, runner, nullptr,
                   [&](const LSHService::SearchResult& r) { done.set_value(r); });
    });
    auto result = done.get_future().get();

    std::size_t filed = 0;
    for (const auto& [number, table] : lsh.tableDicts)
        for (const auto& [key, list] : table) filed += list.size();
    EXPECT_EQ(filed, nodes.size() * 120);
    // The blanks form one group; no representative is in its own set.
    std::size_t largest = 0;
    for (const auto& [rep, rest] : result) {
        EXPECT_EQ(rest.count(rep), 0u);
        largest = std::max(largest, rest.size());
    }
    EXPECT_EQ(largest, 499u);
}

}  // namespace
}  // namespace tessaly
