// The every-pair comparison on several workers: exactly the pairs a plain double loop finds,
// whatever the number of workers.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "Tessaly/Tree/BKTreeService.h"
#include "Tessaly/Tree/NearPairs.h"

namespace tessaly {
namespace {

using Int = platform::Int;
using near_pairs::Limits;
using near_pairs::Neighbours;

// Nodes in families: a random fingerprint and gray values, and copies a few values off in each.
std::vector<SimilarNodePtr> families(std::size_t count, bool binary, unsigned seed) {
    // A fixed seed gives the same nodes on every run.
    std::mt19937_64 gen(seed);
    std::vector<SimilarNodePtr> out;
    std::vector<Int> fp(36), gray(42);
    for (std::size_t i = 0; i < count; ++i) {
        // Every fifth node starts a new family. The four after it change the values left by the
        // node before, so changes add up: node 9 is up to four flips away from node 5.
        if (i % 5 == 0) {
            for (auto& v : fp) v = binary ? static_cast<Int>(gen() & 1) : static_cast<Int>(gen() % 7);
            for (auto& v : gray) v = static_cast<Int>(gen() % 256);
        } else {
            // Flipping the lowest bit keeps a binary fingerprint within 0 and 1.
            fp[gen() % 36] ^= 1;
            // Nothing wraps here, so a value can leave the byte range: 250 + 11 = 261.
            gray[gen() % 42] += 11;
        }
        out.push_back(std::make_shared<SimilarNode>(
            platform::URL::fileURLWithPath("/p/" + std::to_string(i)), std::to_string(i), fp, gray,
            std::vector<Int>{}));
    }
    return out;
}

Neighbours plainLoop(const std::vector<SimilarNodePtr>& nodes, Limits l) {
    // Each near pair is entered twice, j in row i and i in row j. Rows are ascending and never
    // hold their own index, and the test compares them exactly, order included.
    Neighbours out(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (std::size_t j = 0; j < nodes.size(); ++j)
            if (i != j &&
                BKTreeService::calculateGrayHamming(nodes[i]->fingerprint, nodes[j]->fingerprint,
                                                    0) <= l.fingerprint &&
                BKTreeService::calculateGrayHamming(nodes[i]->grayData, nodes[j]->grayData,
                                                    l.grayTolerance) <= l.gray)
                out[i].push_back(static_cast<std::uint32_t>(j));
    return out;
}

TEST(NearPairsConcurrencyTest, EveryPairWithinBothLimitsOnAnyNumberOfWorkers) {
    struct Case {
        std::size_t count;
        bool binary;  // false: values other than 0 and 1, compared one by one
        Limits limits;
    } cases[] = {
        {0, true, {3, 3, 10}},    {1, true, {3, 3, 10}},   {700, true, {0, 0, 10}},
        {700, true, {3, 3, 10}},  {700, true, {6, 6, 10}}, {700, true, {10, 2, 10}},
        {300, false, {4, 4, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.binary << " " << c.limits.fingerprint);
        // The count is also the seed, so the cases with 700 nodes compare the same nodes under
        // different limits.
        auto nodes = families(c.count, c.binary, static_cast<unsigned>(c.count));
        // Gray values of one byte each are compared packed; others one by one.
        for (bool bytes : {false, true}) {
            // Wraps the values in place, 261 to 5, so the round with unwrapped values has to come
            // first.
            if (bytes)
                for (auto& node : nodes)
                    for (auto& v : node->grayData) v %= 256;
            // Worked out anew in each round, because wrapping changes the gray differences.
            const Neighbours expected = plainLoop(nodes, c.limits);
            near_pairs::Counts counts;
            // A node's count is the length of its row, so the counting path is checked against the
            // same plain loop.
            for (const auto& row : expected) counts.push_back(static_cast<std::uint32_t>(row.size()));
            // Built after the wrapping, from the values this round compares, and shared by all the
            // worker counts.
            auto comparer = std::make_shared<const near_pairs::Comparer>(nodes, c.limits);
            // With 0 or 1 nodes, even 4 workers are more than there are rows.
            for (std::size_t workers : {1, 4, 9}) {
                EXPECT_EQ(near_pairs::findNow(nodes, c.limits, workers), expected) << workers;
                EXPECT_EQ(near_pairs::countNearNow(comparer, workers), counts) << workers;
            }
        }
    }
}

TEST(NearPairsConcurrencyTest, AStopSkipsTheRowsLeftAndStillEnds) {
    const auto nodes = families(500, true, 1);
    std::promise<Neighbours> done;
    // The stop answers true from the first time it is asked, so no row may be filled.
    near_pairs::find(nodes, {3, 3, 10}, 4, [] { return true; },
                     [&](Neighbours found) { done.set_value(std::move(found)); });
    // Blocks until the callback has come, so a stop that dropped the callback would hang the test
    // here.
    const Neighbours found = done.get_future().get();
    // A stopped run still returns one row for each node, all of them empty, not a shorter list.
    ASSERT_EQ(found.size(), nodes.size());
    for (const auto& row : found) EXPECT_TRUE(row.empty());
}

}  // namespace
}  // namespace tessaly
