// The duplicate folder tree classes: their two computations and their empty operations.
#include "Tessaly/Tree/DuplicateFileTree.h"

#include <gtest/gtest.h>

#include "Tessaly/Extension/StringExtension.h"

namespace tessaly {
namespace {

TEST(DuplicateFileTreeTest, CodeSumDistance) {
    // The same letters in another order: both sums are 97 + 98 + 99 = 294, so the distance is 0.
    EXPECT_EQ(DuplicateFolderInfo::calculateValue("abc", "cab"), 0);
    EXPECT_EQ(DuplicateFolderInfo::calculateValue("a", ""), 97);
    // The distance has no sign: swapping the arguments still gives 97, not -97.
    EXPECT_EQ(DuplicateFolderInfo::calculateValue("", "a"), 97);
    // Characters outside ASCII add nothing to the sum.
    EXPECT_EQ(DuplicateFolderInfo::calculateValue("\xc3\xa9\xc3\xa8", ""), 0);  // "éè"
    // The CR LF pair counts as 10, not as 13 + 10 = 23.
    EXPECT_EQ(DuplicateFolderInfo::calculateValue("\r\n", ""), 10);
}

TEST(DuplicateFileTreeTest, PathListDigestIgnoresOrder) {
    DuplicateNode node(0, 0, 0, {}, {});
    const std::string yx = StringExtension::md5("yx");
    // Both orders give the digest of "yx": the greater string comes first, with no separator
    // between the two.
    EXPECT_EQ(node.calculationDistanceString({"x", "y"}), yx);
    EXPECT_EQ(node.calculationDistanceString({"y", "x"}), yx);
    EXPECT_EQ(node.calculationDistanceString({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(DuplicateFileTreeTest, NodesStartEmptyAndTheOperationsChangeNothing) {
    auto a = std::make_shared<DuplicateNode>(2, 5, 1, std::vector<std::string>{"/f"},
                                             std::vector<std::string>{"/f/x"});
    DuplicateNode b(0, 0, 0, {}, {});
    EXPECT_EQ(a->nodeDeep, 2);
    EXPECT_EQ(a->nodePropertyValue, 5);
    EXPECT_EQ(a->fileOrFolderNode, 1);
    EXPECT_EQ(a->folderPaths, std::vector<std::string>{"/f"});
    EXPECT_EQ(a->filePaths, std::vector<std::string>{"/f/x"});
    EXPECT_TRUE(a->sameFiles.empty());
    EXPECT_TRUE(a->childrenNode.empty());
    // Stops the test here, because the lines below dereference both pointers.
    ASSERT_TRUE(a->folderInfo && b.folderInfo);
    // Each node gets a folder info of its own, so filling one cannot show up in another.
    EXPECT_NE(a->folderInfo, b.folderInfo);
    EXPECT_TRUE(a->folderInfo->rootPath.empty());
    EXPECT_TRUE(a->folderInfo->foldersAndNodesInfo.empty());

    // Both a real node and null pointers go in; b was built empty, so anything stored would show
    // below.
    b.inputNode(a, nullptr, "/f", "abc");
    DuplicateFileTree tree;
    tree.addNode("abc", nullptr);
    tree.tree();
    EXPECT_TRUE(b.childrenNode.empty());
    EXPECT_TRUE(b.sameFiles.empty());
    EXPECT_TRUE(b.folderInfo->foldersAndNodesInfo.empty());
    EXPECT_EQ(a->folderPaths, std::vector<std::string>{"/f"});
}

}  // namespace
}  // namespace tessaly
