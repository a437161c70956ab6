/*
 * Computes an MD5 for a list of texts and a distance between two texts from their character codes;
 * the tree operations have empty bodies.
 */
#include "Tessaly/Tree/DuplicateFileTree.h"

#include <algorithm>
#include <functional>

#include "Tessaly/Extension/StringExtension.h"

namespace tessaly {

namespace {

Int codeSum(const std::string& text) {
    Int sum = 0;
    for (auto code : StringExtension::asciiValues(text)) sum += code;
    return sum;
}

}  // namespace

// Only the sums count, not the order of the characters: "ab" and "b" give 195 - 98 = 97, while
// "ab" and "ba" give 0.
Int DuplicateFolderInfo::calculateValue(const std::string& folder1, const std::string& folder2) {
    Int difference = codeSum(folder1) - codeSum(folder2);
    return difference < 0 ? -difference : difference;
}

DuplicateNode::DuplicateNode(Int nodeDeep, Int nodePropertyValue, Int fileOrFolderNode,
                             std::vector<std::string> folderPaths,
                             std::vector<std::string> filePaths)
    : nodeDeep(nodeDeep),
      nodePropertyValue(nodePropertyValue),
      fileOrFolderNode(fileOrFolderNode),
      folderPaths(std::move(folderPaths)),
      filePaths(std::move(filePaths)) {}

void DuplicateNode::inputNode(const std::shared_ptr<DuplicateNode>&,
                              const std::shared_ptr<FileInformation>&, const std::string&,
                              const std::string&) {}

std::string DuplicateNode::calculationDistanceString(const std::vector<std::string>& folderStrs) {
    // Sorting a copy leaves the caller's list as it was and makes the joined text independent of
    // its order: {"a", "c", "b"} is hashed as "cba".
    std::vector<std::string> sorted = folderStrs;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    std::string joined;
    for (const auto& s : sorted) joined += s;
    return StringExtension::md5(joined);
}

void DuplicateFileTree::addNode(const std::string&, const std::shared_ptr<FileInformation>&) {}

void DuplicateFileTree::tree() {}

}  // namespace tessaly
