/*
 * Drives two fingerprint indexes with hand-made bit vectors whose distances can be counted by eye.
 * The tree cases file names by their distance from each node and then ask for names within a
 * threshold. A query marks the nodes it reports, so the order of calls on one tree matters, while
 * within leaves the marks alone. The inverted index writes quarter keys into the nodes it is built
 * from and is then searched with such nodes.
 */
#include <gtest/gtest.h>

#include "Tessaly/Tree/InvertedSort.h"
#include "Tessaly/Tree/OldBKTreeService.h"

namespace tessaly {
namespace {

using Bits = std::vector<platform::Int>;
using Names = std::set<std::string>;

TEST(OldBKTreeServiceTest, InsertionKeepsNamesOncePerTerm) {
    // An empty first array gives 0 although the second has values; in the next pair positions 1
    // and 2 differ, which gives 2.
    EXPECT_EQ(OldBKTreeService::calculateHamming({}, {1, 0}), std::make_tuple(0, 0, 0));
    EXPECT_EQ(OldBKTreeService::calculateHamming({1, 0, 1}, {1, 1, 0}), std::make_tuple(2, 0, 0));
    OldBKTreeService tree;
    tree.put({0, 0, 0, 0}, "/Volumes/X/a.jpg");
    ASSERT_TRUE(tree.root);
    tree.put({0, 0, 0, 0}, "/b.jpg");
    tree.put({0, 0, 0, 0}, "/b.jpg");
    tree.put({0, 0, 0, 0}, "/a.jpg");  // contained in the root's name: left out
    EXPECT_EQ(tree.root->sameName, std::vector<std::string>{"/b.jpg"});
    tree.put({1, 1, 1, 0}, "/c");
    tree.put({0, 1, 1, 1}, "/d");  // also 3 from the root: below "/c", 2 from it
    // Each children map is keyed by the distance from its own node, not from the root, hence 3 and
    // then 2.
    EXPECT_EQ(tree.root->children->at(3)->name, "/c");
    EXPECT_EQ(tree.root->children->at(3)->children->at(2)->name, "/d");
    // Insertion leaves count alone; nodeCount is what raises it.
    EXPECT_EQ(tree.count, 0);
    EXPECT_FALSE(OldBKTreeService::mkBKTree({})->root);
}

TEST(OldBKTreeServiceTest, QueriesReportEachNameOnceAndPruneByDistance) {
    // A at the root, B 2 from A, C 5 from A and 3 from B.
    OldBKTreeService tree;
    tree.put({0, 0, 0, 0, 0, 0}, "A");
    tree.put({1, 1, 0, 0, 0, 0}, "B");
    tree.put({1, 1, 1, 1, 1, 0}, "C");
    EXPECT_EQ(tree.query({0, 0, 0, 0, 0, 0}, "A", 2), (Names{"A", "B"}));
    // C lies under key 5, outside 0 to 2, so it stays unmarked and a later query can still report
    // it.
    EXPECT_FALSE(tree.root->children->at(5)->hasChoose);
    // A and B were marked by the query before, so repeating it gives nothing.
    EXPECT_TRUE(tree.query({0, 0, 0, 0, 0, 0}, "A", 2).empty());
    // Threshold 0 stops at the equal node.
    EXPECT_EQ(tree.query({1, 1, 1, 1, 1, 0}, "C", 0), (Names{"C"}));
    EXPECT_TRUE(OldBKTreeService().query({1}, "x", 3).empty());

    // `within` reports reported names too, with the same pruning, and marks nothing.
    auto within = [](OldBKTreeService& t, const Bits& term, platform::Int threshold) {
        Names out;
        t.within(term, threshold, [&](const std::string& n) { out.insert(n); });
        return out;
    };
    // Same term as A, so this name is kept with A's node and reported along with it.
    tree.put({0, 0, 0, 0, 0, 0}, "A2");
    EXPECT_EQ(within(tree, {0, 0, 0, 0, 0, 0}, 2), (Names{"A", "A2", "B"}));
    EXPECT_EQ(within(tree, {1, 1, 1, 1, 1, 0}, 0), (Names{"C"}));
    // A negative threshold rejects even an equal term at distance 0.
    EXPECT_TRUE(within(tree, {0, 0, 0, 0, 0, 0}, -1).empty());
    OldBKTreeService fresh;
    fresh.put({0, 0}, "A");
    fresh.put({1, 1}, "B");
    // The term is 1 from both names. B is filed under key 2, the upper end of 1 - 1 to 1 + 1, so
    // that bound is inclusive.
    EXPECT_EQ(within(fresh, {0, 1}, 1), (Names{"A", "B"}));
    // If within had set these marks, the query at the end would come back empty.
    EXPECT_FALSE(fresh.root->hasChoose);
    EXPECT_FALSE(fresh.root->children->at(2)->hasChoose);
    EXPECT_EQ(fresh.query({0, 1}, "q", 1), (Names{"A", "B"}));
}

TEST(OldBKTreeServiceTest, NodeCountAsItStands) {
    const struct {
        const char* name;
        std::function<void(OldBKTreeService&)> build;
        platform::Int added;
    } cases[] = {
        {"two leaf children",
         [](OldBKTreeService& t) {
             t.put({0, 0}, "r");
             t.put({1, 0}, "a");
             t.put({1, 1}, "b");
         },
         2},
        {"childless root with one same name",
         [](OldBKTreeService& t) {
             t.put({0, 0}, "r");
             t.put({0, 0}, "s");
         },
         1},
        {"one leaf child with two same names",
         [](OldBKTreeService& t) {
             t.put({0, 0}, "r");
             t.put({1, 1}, "a");
             t.put({1, 1}, "b");
             t.put({1, 1}, "c");
         },
         5},
    };
    for (const auto& c : cases) {
        OldBKTreeService tree;
        c.build(tree);
        // Starting at 10 shows that nodeCount adds to count, so a caller who wants a fresh total
        // must zero it first.
        tree.count = 10;  // not reset first
        tree.nodeCount(tree.root);
        EXPECT_EQ(tree.count, 10 + c.added) << c.name;
    }
}

// The two arrays after the fingerprint stay empty, so the name and the URL built from it are what
// tell these nodes apart.
SimilarNodePtr fpNode(const std::string& name, Bits fp) {
    return std::make_shared<SimilarNode>(platform::URL::fileURLWithPath("/" + name), name,
                                         std::move(fp), Bits{}, Bits{});
}

// 36 bits from four 9-bit quarter values.
Bits quarters(std::initializer_list<unsigned> values) {
    Bits fp;
    // Highest bit first: 300 becomes 100101100. A value above 511 would lose its upper bits.
    for (unsigned v : values)
        for (int b = 8; b >= 0; --b) fp.push_back((v >> b) & 1);
    return fp;
}

TEST(InvertedSortTest, QuarterKeysAndMatchesMetThreeTimes) {
    InvertedSort index;
    EXPECT_EQ(index.stringBinary2Dec("111111111"), 511);
    // Before buildIndex a search has no entry even for the node asked about.
    EXPECT_TRUE(index.search({fpNode("x", quarters({1, 2, 3, 4}))}).empty());

    auto a = fpNode("a", quarters({511, 1, 2, 3}));
    auto three = fpNode("three", quarters({511, 1, 2, 300}));
    auto two = fpNode("two", quarters({511, 1, 400, 300}));
    auto zero = fpNode("zero", Bits(36, 0));
    auto tiny = fpNode("tiny", Bits{1, 1});
    auto longer = fpNode("longer", [] {
        Bits b = quarters({7, 7, 7, 7});
        b.push_back(1);
        b.push_back(1);
        return b;
    }());
    index.buildIndex({a, three, two, zero, tiny, longer});
    // buildIndex stores the keys in the node itself, as hexadecimal without leading zeros: 511
    // becomes "1ff".
    EXPECT_EQ(a->fingerIndex, (std::vector<std::string>{"1ff", "1", "2", "3"}));
    EXPECT_EQ(zero->fingerIndex, std::vector<std::string>(4, "0"));
    EXPECT_EQ(tiny->fingerIndex, std::vector<std::string>(4, "0"));    // q = 0
    EXPECT_EQ(longer->fingerIndex, std::vector<std::string>(4, "7"));  // the last 2 bits unused
    // Repeated keys are not merged: zero and tiny each enter the "0" list four times.
    EXPECT_EQ(index.hashDict.at("0").size(), 8u);

    // Every queried node gets its own entry, and it finds itself. Three meetings are enough and
    // two are not; for zero, four equal keys each look up a list holding a node four times, which
    // makes 16.
    auto result = index.search({a, zero});
    auto members = [&](const SimilarNodePtr& n) {
        Names out;
        for (const auto& m : result.at(n)) out.insert(m->name);
        return out;
    };
    EXPECT_EQ(members(a), (Names{"a", "three"}));       // "two" shares only two quarter values
    EXPECT_EQ(members(zero), (Names{"zero", "tiny"}));  // each met 16 times
}

}  // namespace
}  // namespace tessaly
