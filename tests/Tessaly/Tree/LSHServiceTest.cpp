#include "Tessaly/Tree/LSHService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "Platform/Corvane/SerialGCDService.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {
namespace {

using Int = platform::Int;
using Bits = std::vector<Int>;

// A 36-value fingerprint from six 6-bit band values, most significant bit first.
Bits fromBands(const std::vector<Int>& bands) {
    Bits fp;
    for (Int v : bands)
        for (int bit = 5; bit >= 0; --bit) fp.push_back((v >> bit) & 1);
    return fp;
}

SimilarNodePtr node(const std::string& name, const Bits& fp) {
    return std::make_shared<SimilarNode>(platform::URL::fileURLWithPath("/p/" + name), name, fp,
                                         Bits{1, 2, 3}, Bits{});
}

std::set<std::string> names(const SimilarNode::NodeSet& s) {
    std::set<std::string> out;
    for (const auto& n : s) out.insert(n->name);
    return out;
}

// Draws from a fixed list, over again, for every chunk.
LSHService::RandomSource cycle(std::vector<std::uint32_t> values) {
    return [values](std::size_t) {
        auto at = std::make_shared<std::size_t>(0);
        return std::function<std::uint32_t()>(
            [values, at] { return values[(*at)++ % values.size()]; });
    };
}

class LSHServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { SuperScanService::setScanStatus(std::map<Int, Int>{}); }
    void TearDown() override { SuperScanService::setScanStatus(std::map<Int, Int>{}); }

    void build(const std::vector<SimilarNodePtr>& nodes, Int threshold, Int cutLength = 6) {
        std::promise<void> built;
        std::atomic<int> calls{0};
        lsh.generaTable(runner, nodes, cutLength, threshold, feature, [&] {
            ++calls;
            built.set_value();
        });
        built.get_future().wait();
        EXPECT_EQ(calls.load(), 1);
    }

    LSHService::SearchResult search(const std::vector<SimilarNodePtr>& nodes, Int bands,
                                    Int distance, Int chunk = 100) {
        std::promise<LSHService::SearchResult> done;
        lsh.search(nodes, chunk, bands, distance, runner, feature,
                   [&](const LSHService::SearchResult& r) { done.set_value(r); });
        return done.get_future().get();
    }

    std::shared_ptr<FeatureInformation> feature = std::make_shared<FeatureInformation>(
        30, 1, platform::Image(), "F", "", std::vector<std::shared_ptr<CategoryInformation>>{},
        nullptr, std::any());
    std::shared_ptr<platform::SerialGCDService> runner =
        std::make_shared<platform::SerialGCDService>();
    LSHService lsh;
};

TEST_F(LSHServiceTest, BinaryValuesAndHexText) {
    EXPECT_EQ(lsh.arrayBinary2Dec({1, 0, 1}), 5);
    EXPECT_EQ(lsh.arrayBinary2Dec({}), 0);
    EXPECT_EQ(lsh.arrayBinary2Dec({1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1}), 4033);
    EXPECT_EQ(lsh.getHashString({1, 0, 1, 0, 1, 1, 1, 1}), "af");
    EXPECT_EQ(lsh.getHashString({1, 0, 0, 1, 1, 1}), "9");
    EXPECT_EQ(lsh.getHashString({1, 1, 1}), "");
    EXPECT_EQ(&LSHService::shard(), &LSHService::shard());
}

TEST_F(LSHServiceTest, TablesAreOrderedBandSelectionsKeyedByTheirValues) {
    // Band k holds the value k + 1, so a key names its bands: (a, b) -> (a + 1) * 64 + b + 1.
    auto counting = node("counting", fromBands({1, 2, 3, 4, 5, 6}));
    auto blank = node("blank", Bits(36, 0));
    build({counting, blank}, 2);
    ASSERT_EQ(lsh.tableDicts.size(), 30u);
    EXPECT_EQ(counting->cutArray.size(), 6u);
    EXPECT_EQ(counting->cutArray[1], (Bits{0, 0, 0, 0, 1, 0}));
    struct Case {
        Int table;
        Int key;
    };
    for (const Case& c :
         {Case{0, 1 * 64 + 2}, Case{4, 1 * 64 + 6}, Case{5, 2 * 64 + 1}, Case{29, 6 * 64 + 5}}) {
        SCOPED_TRACE(c.table);
        const auto& table = lsh.tableDicts.at(c.table);
        ASSERT_TRUE(table.count(c.key));
        EXPECT_EQ(table.at(c.key), std::vector<SimilarNodePtr>{counting});
        EXPECT_EQ(table.at(0), std::vector<SimilarNodePtr>{blank});
        EXPECT_EQ(table.size(), 2u);
    }

    build({counting}, 3);  // a new build replaces the tables
    ASSERT_EQ(lsh.tableDicts.size(), 120u);
    EXPECT_TRUE(lsh.tableDicts.at(0).count((1 * 64 + 2) * 64 + 3));
    EXPECT_TRUE(lsh.tableDicts.at(119).count((6 * 64 + 5) * 64 + 4));

    build({counting, blank}, 7);  // more bands per selection than there are
    EXPECT_TRUE(lsh.tableDicts.empty());
    build({}, 2);
}

TEST_F(LSHServiceTest, SeededProbesGiveAFixedResult) {
    // b differs from a in band 5 only, by one bit: a probe that draws band 5 cannot find the other.
    auto a = node("a", fromBands({1, 2, 3, 4, 5, 6}));
    auto b = node("b", fromBands({1, 2, 3, 4, 5, 7}));
    auto far = node("far", fromBands({40, 41, 42, 43, 44, 45}));
    struct Case {
        std::vector<std::uint32_t> draws;  // the chunk's draws, a's first
        bool grouped;
    };
    for (const Case& c : {Case{{0, 1, 2}, true},               // both draw bands 0, 1, 2
                          Case{{5, 0, 1}, false},              // both draw band 5
                          Case{{11, 6, 0, 1, 2, 3, 4}, true},  // a: 5 0 (0 again) 1; b: 2 3 4
                          Case{{5, 5, 5, 0, 1}, false}}) {     // repeats are drawn again
        SCOPED_TRACE(testing::PrintToString(c.draws));
        build({a, b, far}, 3);
        lsh.setRandomSource(cycle(c.draws));
        auto result = search({a, b, far}, 3, 2);
        if (!c.grouped) {
            EXPECT_TRUE(result.empty());
            continue;
        }
        // Each node that found the other stands for what it found.
        ASSERT_FALSE(result.empty());
        for (const auto& [representative, rest] : result) {
            ASSERT_EQ(rest.size(), 1u);
            EXPECT_EQ(names({representative, *rest.begin()}), (std::set<std::string>{"a", "b"}));
        }
    }
    // Equal fingerprints at distance 0 find each other whatever is drawn; a distance limit of
    // 0 keeps b out.
    auto twin = node("twin", a->fingerprint);
    build({a, twin, b}, 2);
    lsh.setRandomSource(nullptr);
    auto result = search({a, twin, b}, 2, 0);
    ASSERT_FALSE(result.empty());
    for (const auto& [representative, rest] : result) {
        SimilarNode::NodeSet all(rest);
        all.insert(representative);
        EXPECT_EQ(names(all), (std::set<std::string>{"a", "twin"}));
        EXPECT_EQ(rest.count(representative), 0u);
    }
}

TEST_F(LSHServiceTest, IdenticalFingerprintsFormOneGroupBesideTheirNearNeighbours) {
    // 300 blank images and 100 one bit away: every blank probe finds all 400 within 2.
    std::vector<SimilarNodePtr> nodes;
    for (int i = 0; i < 300; ++i) nodes.push_back(node("blank" + std::to_string(i), Bits(36, 0)));
    for (int i = 0; i < 100; ++i) {
        Bits fp(36, 0);
        fp[35] = 1;
        nodes.push_back(node("near" + std::to_string(i), fp));
    }
    build(nodes, 3);
    lsh.setRandomSource(cycle({0, 1, 2}));  // never band 5, where the near ones differ
    auto result = search(nodes, 3, 2);
    // One set per fingerprint, under the node of the greatest path that probed it, whichever
    // chunk merged first.
    ASSERT_EQ(result.size(), 2u);
    std::set<std::string> representatives;
    for (const auto& [representative, rest] : result) {
        EXPECT_EQ(rest.size(), 399u);
        EXPECT_EQ(rest.count(representative), 0u);
        representatives.insert(representative->name);
    }
    EXPECT_EQ(representatives, (std::set<std::string>{"blank99", "near99"}));
}

TEST_F(LSHServiceTest, ChunksStopsAndLoneNodes) {
    std::vector<SimilarNodePtr> nodes;
    for (int i = 0; i < 250; ++i) {
        Bits fp(36, 0);
        for (int bit = 0; bit < 12; ++bit) fp[bit] = (i >> bit) & 1;  // 250 distinct, far apart
        for (int bit = 0; bit < 12; ++bit) fp[12 + bit] = (i >> bit) & 1;
        for (int bit = 0; bit < 12; ++bit) fp[24 + bit] = (i >> bit) & 1;
        nodes.push_back(node("n" + std::to_string(i), fp));
    }
    build(nodes, 1);
    std::mutex m;
    std::map<std::size_t, int> drawsPerChunk;
    lsh.setRandomSource([&](std::size_t chunk) {
        return std::function<std::uint32_t()>([&, chunk] {
            std::lock_guard<std::mutex> lock(m);
            return static_cast<std::uint32_t>(drawsPerChunk[chunk]++);
        });
    });
    std::atomic<int> finishes{0};
    std::promise<LSHService::SearchResult> done;
    lsh.search(nodes, 100, 1, 0, runner, feature, [&](const LSHService::SearchResult& r) {
        ++finishes;
        done.set_value(r);
    });
    // Distance 0 and distinct fingerprints: no node finds another.
    EXPECT_TRUE(done.get_future().get().empty());
    EXPECT_EQ(finishes.load(), 1);
    EXPECT_EQ(drawsPerChunk, (std::map<std::size_t, int>{{0, 100}, {1, 100}, {2, 50}}));

    // A probe of more bands than a fingerprint has, or of none, finds nothing.
    EXPECT_TRUE(search(nodes, 7, 36).empty());
    EXPECT_TRUE(search(nodes, 0, 36).empty());
    EXPECT_TRUE(search({}, 3, 2).empty());

    SuperScanService::setScanStatus(feature->finderID(), SuperScanService::ScanState::suspend);
    bool called = false;
    lsh.search(nodes, 100, 1, 36, runner, feature, [&](const LSHService::SearchResult& r) {
        called = true;
        EXPECT_TRUE(r.empty());
    });
    EXPECT_TRUE(called);  // before search returned
    build(nodes, 2);      // a build under suspend files nothing, and still finishes
    EXPECT_TRUE(lsh.tableDicts.empty());
}

}  // namespace
}  // namespace tessaly
