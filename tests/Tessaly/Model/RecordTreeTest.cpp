/*
 * Checks who keeps whom alive in the tree of scan records: parents hold their children strongly,
 * while the links back up hold nothing. buildTree wires one small tree by hand and returns a Tree
 * whose module pointer is its only strong one, so a test can drop the module and watch the weak
 * pointers expire. The remaining tests check that constructor arguments land in the right fields
 * and that scan totals start at zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"

namespace tessaly {
namespace {

// A module -> feature -> category (with a nested sub-category) -> entry -> child entry tree,
// linked both ways as the builders link it.
struct Tree {
    std::shared_ptr<ModuleInformation> module;
    // Weak on purpose: a strong pointer here would keep the record alive by itself, and expired()
    // could no longer show whether the tree still owns it.
    std::weak_ptr<FeatureInformation> feature;
    std::weak_ptr<CategoryInformation> category;
    std::weak_ptr<CategoryInformation> subCategory;
    std::weak_ptr<FileInformation> entry;
    std::weak_ptr<FileInformation> child;
};

Tree buildTree() {
    auto module = std::make_shared<ModuleInformation>(
        0, "Cleanup", "Clean", Image::withName("Clean"), "Cleans", "1.0",
        std::vector<std::shared_ptr<FeatureInformation>>{});
    auto feature = std::make_shared<FeatureInformation>(
        1, 1, Image(), "Junk", "Junk files", std::vector<std::shared_ptr<CategoryInformation>>{},
        module, std::any());
    // The constructor received the module only as the upward link. This push is what makes the
    // module own the feature; without it the feature would die when buildTree returns.
    module->featureInfo.push_back(feature);

    auto category = std::make_shared<CategoryInformation>(
        1, 0, "All", Image(), 0, "", 5, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, feature, std::any(), 0, false);
    feature->categoryInfo.push_back(category);
    auto sub = std::make_shared<CategoryInformation>(
        1, 0, "Archives", Image(), 0, "", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, feature, std::any(), 1, false);
    sub->setParentCategory(category);
    // emplace() starts a fresh list in the optional and returns it, so calling it again for a
    // second sub-category would discard the first.
    category->childrenCateogry.emplace().push_back(sub);

    auto entry = std::make_shared<FileInformation>(
        1, 0, 0, "folder", Image(), 10, Date(), URL::fileURLWithPath("/Users/alice/f", true), "",
        true, true, std::any(), std::vector<std::shared_ptr<FileInformation>>{}, category, 0, 0,
        nullptr);
    category->childrens.push_back(entry);
    // The same entry sits in both lists and so has two strong owners; it is freed only once the
    // category and the sub-category have both let go.
    sub->childrens.push_back(entry);
    // An attachment that refers back into the tree, held weakly as the headers ask.
    entry->attachInformation = std::weak_ptr<CategoryInformation>(sub);

    auto child = std::make_shared<FileInformation>(
        1, 0, 0, "file", Image(), 10, Date(), URL::fileURLWithPath("/Users/alice/f/a", false), "",
        true, false, std::any(), std::vector<std::shared_ptr<FileInformation>>{}, category, 1, 1,
        entry);
    entry->childrens.push_back(child);

    // The locals give up their strong references on return, leaving the module as the sole root of
    // the chain.
    return {module, feature, category, sub, entry, child};
}

TEST(RecordTreeTest, UpwardLinksReachTheOwners) {
    Tree tree = buildTree();
    auto feature = tree.feature.lock();
    auto category = tree.category.lock();
    auto child = tree.child.lock();
    ASSERT_TRUE(feature && category && child);
    EXPECT_EQ(feature->moduleInfo(), tree.module);
    EXPECT_EQ(category->featureInfo(), feature);
    EXPECT_EQ(tree.subCategory.lock()->parentCategory(), category);
    EXPECT_EQ(child->parentFileInfo(), tree.entry.lock());
    EXPECT_EQ(child->parentCategoryInfo(), category);
}

TEST(RecordTreeTest, DroppingTheModuleFreesTheWholeTree) {
    Tree tree = buildTree();
    // Proves that the tree was alive before the reset, so the expiries below are caused by it.
    ASSERT_FALSE(tree.child.expired());
    tree.module.reset();
    EXPECT_TRUE(tree.feature.expired());
    EXPECT_TRUE(tree.category.expired());
    EXPECT_TRUE(tree.subCategory.expired());
    EXPECT_TRUE(tree.entry.expired());
    // A strong link upwards anywhere on the path would close a cycle and leave a record unexpired
    // here.
    EXPECT_TRUE(tree.child.expired());
}

TEST(RecordTreeTest, ARecordHeldFromOutsideOutlivesItsTreeWithoutItsOwner) {
    Tree tree = buildTree();
    // This lock is a second strong owner of the category, beside the feature's list.
    auto category = tree.category.lock();
    tree.module.reset();
    // The category keeps its entries, but its feature is gone: the link reads as null.
    EXPECT_TRUE(tree.feature.expired());
    EXPECT_EQ(category->featureInfo(), nullptr);
    EXPECT_FALSE(tree.child.expired());
    // The last owner goes, and with it the sub-category, the entry they share and the entry's
    // child.
    category.reset();
    EXPECT_TRUE(tree.child.expired());
}

TEST(RecordTreeTest, ModuleAndFeatureStoreTheirArguments) {
    auto module = std::make_shared<ModuleInformation>(
        2, "Title", "Type", Image::withName("Img"), "Desc", "2.1",
        std::vector<std::shared_ptr<FeatureInformation>>{});
    EXPECT_EQ(module->finderID(), 2);
    EXPECT_EQ(module->title, "Title");
    EXPECT_EQ(module->type, "Type");
    EXPECT_EQ(module->image.name(), "Img");
    EXPECT_EQ(module->description, "Desc");
    EXPECT_EQ(module->version, "2.1");
    EXPECT_TRUE(module->featureInfo.empty());

    auto feature = std::make_shared<FeatureInformation>(
        7, -1, Image::withName("Icon"), "Dup", "Duplicates",
        std::vector<std::shared_ptr<CategoryInformation>>{}, module, std::any());
    EXPECT_EQ(feature->finderID(), 7);
    EXPECT_EQ(feature->state, -1);
    EXPECT_EQ(feature->icon.name(), "Icon");
    EXPECT_EQ(feature->title, "Dup");
    EXPECT_EQ(feature->description, "Duplicates");
    // The feature was not added to module->featureInfo, so the link comes from the constructor
    // argument alone.
    EXPECT_EQ(feature->moduleInfo(), module);
    EXPECT_FALSE(feature->attachInfomation.has_value());
}

TEST(RecordTreeTest, ScanFilesInformationTotalsDefaultToZero) {
    const URL root = URL::fileURLWithPath("/Users/alice/Library/Caches", true);
    ScanFilesInformation totals(root);
    EXPECT_EQ(totals.url, root);
    EXPECT_EQ(totals.folderSize, 0);
    EXPECT_EQ(totals.folderNumber, 0);
    EXPECT_EQ(totals.fileSize, 0);
    EXPECT_EQ(totals.fileNumber, 0);

    // Four different values, so that two swapped parameters would show up.
    ScanFilesInformation given(root, 1, 2, 3, 4);
    EXPECT_EQ(given.folderSize, 1);
    EXPECT_EQ(given.folderNumber, 2);
    EXPECT_EQ(given.fileSize, 3);
    EXPECT_EQ(given.fileNumber, 4);
}

}  // namespace
}  // namespace tessaly
