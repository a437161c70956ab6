/*
 * Checks the three-state boxes of a tree of entries under a category: reading and writing one box,
 * working parents out from their children, and pushing one state downwards. settle goes from the
 * leaves up and stores what it finds in the nodes on its way, while setAll goes from the given
 * node down and leaves what lies above alone. After setAll on an inner entry the ancestors
 * therefore keep their old state until they are settled again.
 */
#include "Tessaly/Model/CheckState.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {
namespace {

using Entry = std::shared_ptr<FileInformation>;

// Without childrens the node is a leaf, whose given state settle keeps; with them the given state
// is replaced by what the children yield.
Entry node(Int state, std::vector<Entry> childrens = {}) {
    return std::make_shared<FileInformation>(
        state, 0, 0, "item", Image(), 1, Date(), URL::fileURLWithPath("/Users/alice/item", false),
        "", true, false, std::any(), std::move(childrens), nullptr, 0, 0, nullptr);
}

std::shared_ptr<CategoryInformation> category(Int state, std::vector<Entry> childrens) {
    return std::make_shared<CategoryInformation>(state, 0, "All", Image(), 0, "", 0,
                                                 std::vector<URL>{}, std::move(childrens), nullptr,
                                                 std::any(), 0, false);
}

// A box packed in the entry's byte reads back as the state it was given, -1 included, and keeps
// its integer form for the records' interface.
TEST(CheckStateTest, TheIntegerFormIsTheRecordsOwn) {
    for (CheckState s : {CheckState::mixed, CheckState::unchecked, CheckState::checked}) {
        auto e = node(0);
        setCheckState(*e, s);
        EXPECT_EQ(checkState(*e), s);
        EXPECT_EQ(e->state, rawValue(s));
    }
    EXPECT_EQ(rawValue(CheckState::checked), 1);
    EXPECT_EQ(rawValue(CheckState::unchecked), 0);
    EXPECT_EQ(rawValue(CheckState::mixed), -1);
}

struct SettleCase {
    const char* what;
    std::vector<Int> leaves;  // the children's boxes
    CheckState parent;
};

TEST(CheckStateTest, AParentFollowsItsChildren) {
    const std::vector<SettleCase> cases = {
        {"all checked", {1, 1}, CheckState::checked},
        {"none checked", {0, 0}, CheckState::unchecked},
        {"some checked", {1, 0}, CheckState::mixed},
        {"a mixed child", {-1, 1}, CheckState::mixed},
    };
    for (const auto& c : cases) {
        std::vector<Entry> leaves;
        for (Int s : c.leaves) leaves.push_back(node(s));
        auto parent = node(0, leaves);
        EXPECT_EQ(settle(*parent), c.parent) << c.what;
        // The same leaves can hang under a second parent because settling leaves their boxes
        // unchanged. Here the state climbs two levels: {1, 0} makes the middle entry mixed, and
        // one mixed child makes the category mixed.
        auto cat = category(0, {node(0, leaves)});
        settle(*cat);
        EXPECT_EQ(checkState(*cat), c.parent) << c.what;
    }
    // A leaf keeps its own box; a category without entries is unchecked.
    auto leaf = node(-1);
    EXPECT_EQ(settle(*leaf), CheckState::mixed);
    auto empty = category(1, {});
    settle(*empty);
    EXPECT_EQ(checkState(*empty), CheckState::unchecked);
    // Nested: the middle settles first, from its own children.
    auto top = node(0, {node(0, {node(1), node(1)}), node(0, {node(0)})});
    // Both middle entries start at 0, so finding the first one checked afterwards shows that
    // settle wrote to the children too, not just to the top.
    EXPECT_EQ(settle(*top), CheckState::mixed);
    EXPECT_EQ(checkState(*top->childrens[0]), CheckState::checked);
    EXPECT_EQ(checkState(*top->childrens[1]), CheckState::unchecked);
}

TEST(CheckStateTest, SetAllReachesEveryBoxBelow) {
    // The null in the entry list is deliberate: setAll has to pass over it and still reach the
    // rest of the tree.
    auto tree = category(0, {node(0, {node(-1, {node(0)}), node(1)}), nullptr});
    setAll(*tree, CheckState::checked);
    EXPECT_EQ(checkState(*tree), CheckState::checked);
    const auto& e = tree->childrens[0];
    EXPECT_EQ(checkState(*e), CheckState::checked);
    EXPECT_EQ(checkState(*e->childrens[0]), CheckState::checked);
    EXPECT_EQ(checkState(*e->childrens[0]->childrens[0]), CheckState::checked);
    setAll(*e, CheckState::unchecked);
    EXPECT_EQ(checkState(*e->childrens[1]), CheckState::unchecked);
    EXPECT_EQ(checkState(*tree), CheckState::checked);  // only what lies below the entry
}

}  // namespace
}  // namespace tessaly
