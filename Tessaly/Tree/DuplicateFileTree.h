#pragma once
// A tree of duplicate folders for the application: its nodes, their folder bookkeeping and two
// computations. The duplicate scan does not use it; adding to the tree does nothing yet.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class DuplicateNode;

class DuplicateFolderInfo {
  public:
    DuplicateFolderInfo() = default;
    virtual ~DuplicateFolderInfo() = default;

    // The absolute difference of the two texts' ASCII code sums (other characters add 0).
    static Int calculateValue(const std::string& folder1, const std::string& folder2);

    std::vector<std::string> rootPath;
    std::map<std::string, std::pair<Int, std::vector<std::shared_ptr<DuplicateNode>>>>
        foldersAndNodesInfo;
};

class DuplicateNode {
  public:
    DuplicateNode(Int nodeDeep, Int nodePropertyValue, Int fileOrFolderNode,
                  std::vector<std::string> folderPaths, std::vector<std::string> filePaths);
    virtual ~DuplicateNode() = default;

    // Changes nothing.
    virtual void inputNode(const std::shared_ptr<DuplicateNode>& node,
                           const std::shared_ptr<FileInformation>& fileInfo,
                           const std::string& folderPaths, const std::string& md5String);
    // MD5 (lower-case hex) of the texts sorted greatest first and joined: the same for any
    // order of the list.
    virtual std::string calculationDistanceString(const std::vector<std::string>& folderStrs);

    Int nodeDeep;
    Int nodePropertyValue;
    Int fileOrFolderNode;
    std::vector<std::string> folderPaths;
    std::vector<std::string> filePaths;
    std::vector<std::shared_ptr<FileInformation>> sameFiles;
    std::map<std::string, std::shared_ptr<DuplicateNode>> childrenNode;
    std::shared_ptr<DuplicateFolderInfo> folderInfo = std::make_shared<DuplicateFolderInfo>();
};

class DuplicateFileTree {
  public:
    DuplicateFileTree() = default;
    virtual ~DuplicateFileTree() = default;

    // Both change nothing.
    virtual void addNode(const std::string& md5String,
                         const std::shared_ptr<FileInformation>& fileInfo);
    virtual void tree();
};

}  // namespace tessaly
