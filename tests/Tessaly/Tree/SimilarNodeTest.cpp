/*
 * Pins how nodes form a tree by fingerprint distance and how two searches walk it.
 * BKTreeService::put makes the first node the root and files later ones below it: equal
 * fingerprints go into a node's childrens list, others into childrenDict under their distance from
 * that node. searchSimilar visits a range of keys, searchDuplicate a single one; each sets its own
 * mark and passes over nodes that carry it, so a repeated search finds less. The remaining cases
 * cover node identity and the static comparison helpers.
 */
#include "Tessaly/Tree/SimilarNode.h"

#include <gtest/gtest.h>

#include "Tessaly/Tree/BKTreeService.h"

namespace tessaly {
namespace {

using Bits = std::vector<platform::Int>;

// A node whose 8-bit fingerprint has ones at the given positions.
SimilarNodePtr node(const std::string& name, std::initializer_list<int> ones, Bits gray = {}) {
    Bits fp(8, 0);
    for (int i : ones) fp[static_cast<std::size_t>(i)] = 1;
    // Without gray data the length of the name stands in, so the array is not empty; nodes with
    // equally long names still differ by URL and name.
    return std::make_shared<SimilarNode>(
        platform::URL::fileURLWithPath("/p/" + name), name, fp,
        gray.empty() ? Bits{static_cast<platform::Int>(name.size())} : gray, Bits{});
}

std::set<std::string> nodeNames(const SimilarNode::NodeSet& s) {
    std::set<std::string> out;
    for (const auto& n : s) out.insert(n->name);
    return out;
}

TEST(SimilarNodeTest, DistanceCountsDifferingValuesOverTheFirstArray) {
    // Positions 0 and 2 differ. The first array sets how far the comparison goes, so {1} against
    // three zeros looks at one value and gives 1.
    EXPECT_EQ(SimilarNode::calculateHamming({0, 1, 1}, {1, 1, 0}), 2);
    EXPECT_EQ(SimilarNode::calculateHamming({1}, {0, 0, 0}), 1);
    EXPECT_EQ(SimilarNode::calculateHamming({2}, {1}), 1);
    EXPECT_EQ(SimilarNode::calculateHamming({1, 1, 1}, {1}), 0);  // no value past pic2's end
}

TEST(SimilarNodeTest, InsertionFilesByDistanceAndSameFingerprintsInTheList) {
    BKTreeService tree;
    auto root = node("root", {});
    auto same = node("same", {});
    auto five = node("five", {0, 1, 2, 3, 4});
    auto fiveToo = node("five-too", {3, 4, 5, 6, 7});  // 5 from the root, 6 from "five"
    // put gives true for "same", whose fingerprint the tree already holds, and false for the first
    // node and for those filed by distance.
    EXPECT_FALSE(tree.put(root));
    EXPECT_EQ(tree.root, root);
    EXPECT_TRUE(tree.put(same));
    EXPECT_FALSE(tree.put(five));
    EXPECT_FALSE(tree.put(fiveToo));
    EXPECT_EQ(root->childrens, std::vector<SimilarNodePtr>{same});
    ASSERT_EQ(root->childrenDict.size(), 1u);
    EXPECT_EQ(root->childrenDict.at(5), five);
    // Key 5 of the root is taken by "five", so the newcomer goes down to it; positions 0 to 2 and
    // 5 to 7 differ, which makes 6.
    EXPECT_EQ(five->childrenDict.at(6), fiveToo);
    // Equal fingerprints live in the list, so distance 0 does not become a key.
    EXPECT_EQ(root->childrenDict.count(0), 0u);
    EXPECT_EQ(tree.count, 0);
    bool flag = true;  // never set back to false
    // "far" is 7 from the root and no duplicate, yet the flag stays true: a caller must start it
    // at false to get a usable answer.
    root->addChildren(node("far", {0, 1, 2, 3, 4, 5, 6}), flag);
    EXPECT_TRUE(flag);
}

TEST(SimilarNodeTest, NearSearchFindsMatchesBelowTheThresholdAtEveryDepth) {
    // A node at distance 1 below the root: with threshold 2 the lower key bound is 1, not 2.
    BKTreeService tree;
    auto a = node("a", {});
    auto b = node("b", {0});
    tree.put(a);
    tree.put(b);
    SimilarNode::NodeSet found;
    a->searchSimilar(a, 2, found);
    EXPECT_EQ(nodeNames(found), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(b->similarHadChoose);
    SimilarNode::NodeSet again;
    // Both nodes carry the similar mark from the first search, so the same call now collects
    // nothing.
    a->searchSimilar(a, 2, again);
    EXPECT_TRUE(again.empty());

    // Root at distance 5 from the query: not collected, children under 3 to 7 searched.
    BKTreeService wide;
    auto r = node("r", {});
    auto k2 = node("k2", {0, 1});
    auto k4 = node("k4", {0, 1, 2, 3});
    auto k7 = node("k7", {0, 1, 2, 3, 4, 5, 6});
    for (auto& n : {r, k2, k4, k7}) wide.put(n);
    SimilarNode::NodeSet near;
    r->searchSimilar(node("q", {0, 1, 2, 3, 4}), 2, near);
    // k4 is 1 from q and k7 exactly 2, so a distance equal to the threshold still matches. k2 sits
    // under key 2, outside 3 to 7, and is not marked.
    EXPECT_EQ(nodeNames(near), (std::set<std::string>{"k4", "k7"}));
    EXPECT_FALSE(k2->similarHadChoose);

    // Threshold 0 at distance 0: the node and its list, no child.
    BKTreeService exact;
    auto e = node("e", {1});
    auto e2 = node("e2", {1});
    auto child = node("c", {1, 2});
    for (auto& n : {e, e2, child}) exact.put(n);
    SimilarNode::NodeSet zero;
    e->searchSimilar(e, 0, zero);
    EXPECT_EQ(nodeNames(zero), (std::set<std::string>{"e", "e2"}));
}

TEST(SimilarNodeTest, ExactSearchFollowsOnePathAndMarksWhatItTakes) {
    BKTreeService tree;
    auto a = node("a", {});
    auto b = node("b", {0, 1});
    auto b2 = node("b2", {0, 1});
    auto c = node("c", {0, 1, 2});
    for (auto& n : {a, b, b2, c}) tree.put(n);
    SimilarNode::NodeSet found;
    // q is 2 from a, so the search goes to key 2 and finds b with its list. c is filed under key 3
    // and lies off that path.
    a->searchDuplicate(node("q", {0, 1}), found);
    EXPECT_EQ(nodeNames(found), (std::set<std::string>{"b", "b2"}));
    EXPECT_TRUE(b2->duplicateHadChoose);
    EXPECT_FALSE(c->duplicateHadChoose);
    SimilarNode::NodeSet none;
    // q is 3 from a, which leads to c; c is 6 away and has no child there, so the search ends
    // empty.
    a->searchDuplicate(node("q", {5, 6, 7}), none);
    // b and b2 carry the duplicate mark from the first search and are passed over.
    a->searchDuplicate(b, none);  // already taken
    EXPECT_TRUE(none.empty());
}

TEST(SimilarNodeTest, IdentityAndHashUseGrayDataURLAndNameOnly) {
    auto one = node("x", {1, 2}, {5, 6});
    auto other = node("x", {3}, {5, 6});  // another fingerprint, same identity
    other->meanData = {9};
    EXPECT_TRUE(*one == *other);
    EXPECT_EQ(one->hashValue(), other->hashValue());
    // Equality and hash have to use the same fields, or a set would keep both of these nodes.
    SimilarNode::NodeSet set{one, other};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(*one == *node("x", {1, 2}, {5, 7}));
    // The helper builds the URL from the name, so here both of them differ.
    EXPECT_FALSE(*one == *node("y", {1, 2}, {5, 6}));
}

TEST(BKTreeServiceTest, ValueComparisonsAndHexStrings) {
    // The differences are 0, 11 and 15. A value counts when its difference is above the limit, so
    // 11 is counted with limit 10 and not with limit 11.
    EXPECT_EQ(BKTreeService::calculateGrayHamming({10, 20, 30}, {10, 31, 45}, 10), 2);
    EXPECT_EQ(BKTreeService::calculateGrayHamming({10, 20, 30}, {10, 31, 45}, 11), 1);
    EXPECT_EQ(BKTreeService::calculateGrayHamming({10, 20, 30}, {10, 31, 45}, 0), 2);
    EXPECT_EQ(BKTreeService::calculateGrayHamming({1, 2}, {9, 9, 9, 9, 9}, 0), 2);
    // The tuple holds the difference of the means, then the two means, cut toward zero: 1.5
    // becomes 1 and -1.5 becomes -1. Empty arrays give zeros instead of a division by zero.
    EXPECT_EQ(BKTreeService::calculateMean({1, 2}, {4}), std::make_tuple(3, 1, 4));
    EXPECT_EQ(BKTreeService::calculateMean({-1, -2}, {0}), std::make_tuple(1, -1, 0));
    EXPECT_EQ(BKTreeService::calculateMean({}, {}), std::make_tuple(0, 0, 0));
    EXPECT_EQ(BKTreeService::calculateLeft({1, 2, 3, 4, 5, 6, 100}, {0, 0, 0, 0, 0, 6, 100}, 3, 2),
              std::make_tuple(2, 3, 1));
    // Four bits make one digit, highest bit first: 1011 is b. Bits left over after the last full
    // group are dropped, so five ones give "f" and two give an empty string.
    EXPECT_EQ(BKTreeService::getHashString({1, 0, 1, 1, 0, 0, 0, 0}), "b0");
    EXPECT_EQ(BKTreeService::getHashString({1, 1, 1, 1, 1}), "f");
    EXPECT_EQ(BKTreeService::getHashString({1, 1}), "");
    EXPECT_EQ(BKTreeService::getHashString(Bits(36, 1)), "fffffffff");
}

}  // namespace
}  // namespace tessaly
