/*
 * Checks how a category record keeps its constructor arguments and when it renews the digest of
 * its identity text. That text joins finderID, kind, size, the bracketed url list and the number
 * of entries with colons, and the tests compare against digests of texts spelled out in comments.
 * A digest is taken at construction and again when setFinderID is called, so the order of field
 * changes and that call decides what a later hashValueString shows. The last test covers the
 * optional list of subcategories and the link up to a parent.
 */
#include "Tessaly/Model/CategoryInformation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {
namespace {

// The parameters are the fields that enter the digest text; the rest are fixed, so two categories
// made here differ in digest through these alone.
std::shared_ptr<CategoryInformation> makeCategory(
    Int finderID, Int kind, Int64 size, std::vector<URL> urls = {},
    std::vector<std::shared_ptr<FileInformation>> childrens = {}) {
    return std::make_shared<CategoryInformation>(
        1, finderID, "Caches", Image(), size, "User caches", kind, std::move(urls),
        std::move(childrens), nullptr, std::any(), 0, false);
}

// The path ends in finderID, so makeEntry(0) and makeEntry(1) are distinct entries, although a
// category's digest text takes just their number.
std::shared_ptr<FileInformation> makeEntry(Int finderID) {
    return std::make_shared<FileInformation>(
        0, finderID, 0, "a", Image(), 10, Date(),
        URL::fileURLWithPath("/Users/alice/a" + std::to_string(finderID), false), "", true, false,
        std::any(), std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 1, 0, nullptr);
}

// Digests of "3:1:512:[]:0", "7:1:512:[]:0" and "7:1:2048:[]:0".
constexpr const char* kDigest3_1_512 = "EAF566E094BD167C366B8DB3F3E7A312";
constexpr const char* kDigest7_1_512 = "7A1B0890E2A50D4E4AEABBDA4F6F232F";
constexpr const char* kDigest7_1_2048 = "E7F33055047E9E54CB81BB289FC84E3C";

TEST(CategoryInformationTest, NewCategoryStoresArgumentsAndDigestsItsIdentity) {
    auto feature = std::make_shared<FeatureInformation>(
        4, 1, Image(), "Junk", "", std::vector<std::shared_ptr<CategoryInformation>>{}, nullptr,
        std::any());
    auto category = std::make_shared<CategoryInformation>(
        -1, 3, "Caches", Image::withName("App_Cache"), 512, "User caches", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, feature, std::any(std::string("x")), 2,
        true);

    EXPECT_EQ(category->state, -1);
    EXPECT_EQ(category->finderID(), 3);
    EXPECT_EQ(category->title, "Caches");
    EXPECT_EQ(category->icon.name(), "App_Cache");
    EXPECT_EQ(category->size, 512);
    EXPECT_EQ(category->description, "User caches");
    EXPECT_EQ(category->kind, 1);
    EXPECT_EQ(category->featureInfo(), feature);
    EXPECT_EQ(std::any_cast<std::string>(category->attachInfomation), "x");
    EXPECT_EQ(category->levelInt, 2);
    EXPECT_TRUE(category->needRemoveCategory);
    EXPECT_FALSE(category->childrenCateogry.has_value());
    EXPECT_EQ(category->parentCategory(), nullptr);
    EXPECT_EQ(category->hashValueString(), kDigest3_1_512);
}

TEST(CategoryInformationTest, DigestTextListsUrlsAndCountsEntriesWithSignedIntegers) {
    // "-1:4:0:[file:///Users/alice/Library/Caches/, file:///Library/Caches/]:2"
    auto category = makeCategory(-1, 4, 0,
                                 {URL::fileURLWithPath("/Users/alice/Library/Caches", true),
                                  URL::fileURLWithPath("/Library/Caches", true)},
                                 {makeEntry(0), makeEntry(1)});
    EXPECT_EQ(category->hashValueString(), "0BBD80DF9F10FDC84ECC3E47D804DFCB");
}

TEST(CategoryInformationTest, DigestFollowsOnlyAssignmentsOfFinderID) {
    auto category = makeCategory(3, 1, 512);
    ASSERT_EQ(category->hashValueString(), kDigest3_1_512);

    category->setFinderID(7);
    EXPECT_EQ(category->hashValueString(), kDigest7_1_512);

    // Other fields do not refresh the digest by themselves...
    category->size = 2048;
    category->childrens.push_back(makeEntry(0));
    EXPECT_EQ(category->hashValueString(), kDigest7_1_512);
    // Emptying the list brings the count back to 0, so the renewed text is "7:1:2048:[]:0" and
    // differs from the earlier one in size alone.
    category->childrens.clear();

    // ...but assigning the unchanged finderID does.
    category->setFinderID(category->finderID());
    EXPECT_EQ(category->hashValueString(), kDigest7_1_2048);
}

TEST(CategoryInformationTest, SubCategoryListAbsentDiffersFromEmpty) {
    auto parent = makeCategory(0, 5, 0);
    auto child = makeCategory(0, 1, 0);
    EXPECT_FALSE(parent->childrenCateogry);
    parent->childrenCateogry.emplace();
    EXPECT_TRUE(parent->childrenCateogry);
    EXPECT_TRUE(parent->childrenCateogry->empty());

    // Listing the child and setting its link up are separate steps; a child can stand in the list
    // while its parentCategory is still null.
    parent->childrenCateogry->push_back(child);
    child->setParentCategory(parent);
    EXPECT_EQ(child->parentCategory(), parent);
}

}  // namespace
}  // namespace tessaly
