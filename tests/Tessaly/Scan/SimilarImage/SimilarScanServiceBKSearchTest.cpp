/*
 * Runs bkSearch over hand-made nodes and checks the groups it leaves in a category. Each node
 * pairs a 16-bit fingerprint with gray values and a file of chosen length, so distances and sizes
 * can be worked out by hand. One call makes a near pass and an exact pass: each fills a
 * sub-category of its own, and the members of both are also gathered in the category passed in.
 * The passes mark the nodes they take, so each call here gets fresh nodes.
 */
#include <gtest/gtest.h>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "tests/support/TempRoot.h"

namespace tessaly {
namespace {

using Int = platform::Int;
using Bits = std::vector<Int>;
using testsupport::TempRootTest;

const std::string kPictures = "/Users/alice/Pictures/";

// Indices must lie in 0 to 15. The distance between two fingerprints is the count of indices found
// in only one of the lists: {4, 5, 6, 7} and {0, 4, 5, 6, 7} are 1 apart.
Bits bits(std::initializer_list<int> ones) {
    Bits fp(16, 0);
    for (int i : ones) fp[static_cast<std::size_t>(i)] = 1;
    return fp;
}

// Each group entry as its title and the names of its members.
using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Vectors rather than sets, so a comparison also checks the order of groups and of members.
Groups groupsOf(const std::shared_ptr<CategoryInformation>& category) {
    Groups out;
    for (const auto& g : category->childrens) {
        std::vector<std::string> members;
        for (const auto& m : g->childrens) members.push_back(m->url.lastPathComponent());
        out.emplace_back(g->title, members);
    }
    return out;
}

class BKSearchTest : public TempRootTest {
  protected:
    // A size of 0 writes no file, which gives a node whose path does not exist.
    SimilarNodePtr picture(const std::string& name, Bits fp, Int size,
                           Bits gray = {100, 100, 100}) {
        if (size > 0) writeFile(kPictures + name, std::string(static_cast<std::size_t>(size), 'x'));
        return std::make_shared<SimilarNode>(platform::URL::fileURLWithPath(kPictures + name), name,
                                             std::move(fp), std::move(gray), Bits{});
    }
    static std::shared_ptr<CategoryInformation> plain(const std::string& title) {
        return std::make_shared<CategoryInformation>(
            0, 9, title, platform::Image(), 0, "", 1, std::vector<platform::URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    }
    // The emplace builds the list itself, holding one element. That entry takes index 0, so the
    // two that bkSearch appends land at 1 and 2. Without withList the list stays unset.
    std::shared_ptr<CategoryInformation> category(bool withList) {
        auto c = plain("All");
        if (withList) c->childrenCateogry.emplace(1, plain("Earlier"));  // one there already
        return c;
    }
};

TEST_F(BKSearchTest, NearAndExactMatchesFillTwoCategories) {
    // Files meant to be grouped have sizes that are distinct powers of two, so a group's total
    // tells exactly which members it holds. Pictures that must stay out are 128 bytes and would
    // show in any sum.
    const std::vector<SimilarNodePtr> nodes = {
        picture("IMG_0001.jpg", bits({0, 1, 2, 3}), 1),  // same picture, same stem
        picture("IMG_0002.png", bits({0, 1, 2, 3}), 2),
        picture("a.jpg", bits({4, 5, 6, 7}), 4),  // one bit apart: near only
        picture("b.jpg", bits({0, 4, 5, 6, 7}), 8),
        picture("photo.jpg", bits({8, 9, 10, 11}), 16),  // same picture, other stems
        picture("photo copy.jpg", bits({8, 9, 10, 11}), 32),
        picture("c.jpg", bits({12, 13, 14, 15}), 128),  // near, one gray value 11 apart
        picture("d.jpg", bits({8, 12, 13, 14, 15}), 128, {100, 111, 100}),
        picture("lone.jpg", bits({}), 128),  // 4 or more from every other
        picture("e.jpg", bits({0, 1, 4, 5, 8, 9}), 64),
        picture("e_x.jpg", bits({0, 1, 4, 5, 8, 9}), 0),  // no file: no member entry
    };
    auto all = category(true);
    SimilarScanService::bkSearch(nodes, all);

    ASSERT_TRUE(all->childrenCateogry);
    ASSERT_EQ(all->childrenCateogry->size(), 3u);
    auto similar = (*all->childrenCateogry)[1];
    auto duplicate = (*all->childrenCateogry)[2];
    EXPECT_EQ(similar->title, "Similar");
    EXPECT_EQ(similar->finderID(), 1);
    EXPECT_EQ(duplicate->title, "Duplicate");
    EXPECT_EQ(duplicate->finderID(), 2);
    EXPECT_EQ(similar->kind, 1);

    // The title is the greatest name of the group, not the first in the input: "photo.jpg" sorts
    // after "photo copy.jpg" because a dot follows a space. Node e_x.jpg still gives its group the
    // title although, without a file, it is not listed as a member.
    EXPECT_EQ(groupsOf(similar), (Groups{{"IMG_0002.png", {"IMG_0002.png", "IMG_0001.jpg"}},
                                         {"b.jpg", {"b.jpg", "a.jpg"}},
                                         {"e_x.jpg", {"e.jpg"}},
                                         {"photo.jpg", {"photo.jpg", "photo copy.jpg"}}}));
    // The photo pair is absent although its fingerprints are equal, so equal bits alone do not
    // make a duplicate.
    EXPECT_EQ(groupsOf(duplicate),
              (Groups{{"IMG_0002.png", {"IMG_0002.png", "IMG_0001.jpg"}}, {"e_x.jpg", {"e.jpg"}}}));
    // By group: 1 + 2, 4 + 8, 64 for e.jpg alone, and 16 + 32, which makes 127.
    EXPECT_EQ(similar->size, 3 + 12 + 64 + 48);
    EXPECT_EQ(duplicate->size, 3 + 64);
    EXPECT_EQ(all->size, similar->size + duplicate->size);  // members of both count twice
    // The parent category lists the members themselves and not the groups: 2 + 2 + 1 + 2 near ones
    // and 2 + 1 exact ones.
    EXPECT_EQ(all->childrens.size(), 7u + 3u);

    for (const auto& c : {similar, duplicate})
        for (size_t g = 0; g < c->childrens.size(); ++g) {
            const auto& group = c->childrens[g];
            // Numbering restarts at 0 in each category, and again for the members of each group,
            // so an ID is only unique together with its parent.
            EXPECT_EQ(group->finderID(), static_cast<Int>(g));
            EXPECT_EQ(group->parentFinderID, c->finderID());
            EXPECT_EQ(group->levelInt, 1);
            EXPECT_EQ(group->fileKind, 1);
            Int sum = 0;
            for (size_t m = 0; m < group->childrens.size(); ++m) {
                const auto& member = group->childrens[m];
                EXPECT_EQ(member->finderID(), static_cast<Int>(m));
                EXPECT_EQ(member->levelInt, 2);
                EXPECT_EQ(member->parentFileInfo(), group);
                ASSERT_EQ(member->attachInformation.type(), typeid(Bits));
                sum += member->size;
            }
            EXPECT_EQ(group->size, sum);
        }
    // The pointer form of any_cast gives null on another type instead of throwing. The whole input
    // is attached, ungrouped nodes included.
    auto attached = std::any_cast<std::vector<SimilarNodePtr>>(&all->attachInfomation);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->size(), nodes.size());

    // Nodes marked by an earlier grouping neither search nor are collected (node objects serve
    // one grouping: a second tree over linked nodes would link them to themselves).
    auto first = picture("m1.jpg", bits({0}), 1), second = picture("m2.jpg", bits({0}), 1);
    // There is one mark for each pass, so both must be set to keep a node out of both categories.
    first->similarHadChoose = first->duplicateHadChoose = true;
    second->similarHadChoose = second->duplicateHadChoose = true;
    auto again = category(true);
    SimilarScanService::bkSearch({first, second}, again);
    EXPECT_TRUE((*again->childrenCateogry)[1]->childrens.empty());
    EXPECT_TRUE((*again->childrenCateogry)[2]->childrens.empty());
    EXPECT_EQ(again->size, 0);
}

TEST_F(BKSearchTest, CategoriesWithoutASubCategoryListAndEmptyInput) {
    // The two fingerprints differ only in bit 2: near, but not equal. With no list to append to,
    // the members still reach the category and its size, 5 + 6.
    auto bare = category(false);
    SimilarScanService::bkSearch(
        {picture("x.jpg", bits({1}), 5), picture("y.jpg", bits({1, 2}), 6)}, bare);
    EXPECT_FALSE(bare->childrenCateogry);
    EXPECT_EQ(bare->childrens.size(), 2u);  // the near pair; the exact pass has no group
    EXPECT_EQ(bare->size, 11);

    // Empty input still appends both categories, and the attachment is an empty vector rather than
    // no value.
    auto empty = category(true);
    SimilarScanService::bkSearch({}, empty);
    ASSERT_EQ(empty->childrenCateogry->size(), 3u);
    EXPECT_TRUE((*empty->childrenCateogry)[1]->childrens.empty());
    EXPECT_TRUE((*empty->childrenCateogry)[2]->childrens.empty());
    auto attached = std::any_cast<std::vector<SimilarNodePtr>>(&empty->attachInfomation);
    ASSERT_TRUE(attached);
    EXPECT_TRUE(attached->empty());
}

}  // namespace
}  // namespace tessaly
