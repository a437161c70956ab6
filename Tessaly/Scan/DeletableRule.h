#pragma once
// The deletable rule (Platform/FileSystem/OwnershipRule.h) as walks apply it to many items. The
// rule depends on the item's folder (its mode, owner and group) and on the item's owner, which a
// listing has already read, so the folder part is decided once per folder and the file manager
// is asked about each item with those facts (FileManager::isDeletableListedItem).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/URL.h"

namespace platform {
class FileManager;
struct FileStatus;
}

namespace tessaly {

// FileManager::isDeletableFile for the items of one folder. folder holds the folder's facts as
// the listing above it read them; without them the folder is looked at here.
class FolderDeletableTest {
  public:
    FolderDeletableTest(platform::FileManager& fileManager, const platform::LoginAccount& account,
                        const std::string& folderPath,
                        std::optional<platform::FolderFacts> folder);

    // item is an element of the folder's listing; without the listing's facts it is asked
    // about on its own.
    bool operator()(const platform::URL& item) const;
    // The same with the listing's facts about item given apart (null: none).
    bool operator()(const platform::URL& item, const platform::FileStatus* facts) const;

  private:
    platform::FileManager* fileManager_;
    std::optional<platform::FolderRemovalRight> right_;  // none: asked item by item
};

// platform::decideRemoval for items one after another, most of them of one owner: the answer
// for facts that only the owner tells apart is kept for the last owner.
class OwnerRuleCache {
  public:
    platform::RemovalDecision decide(const platform::LoginAccount& account,
                                     const platform::RemovalFacts& facts, std::string_view name);

  private:
    // By the folder part's answer: the owner and the decision.
    std::optional<std::pair<uid_t, platform::RemovalDecision>> lets_, refuses_;
};

// SuperScanService::canDeleteItem for the elements of one walk: the file manager's deletable
// rule (its folder part once per folder) and an owner that is absent or the current
// login. The login is read once, when the walk starts.
class WalkDeletableTest {
  public:
    explicit WalkDeletableTest(platform::FileManager& fileManager);

    // path is item's decoded path; level its depth below the walk's root (1 for children).
    bool operator()(const platform::URL& item, const std::string& path, platform::Int level);

  private:
    struct Folder {
        std::string path;
        FolderDeletableTest test;
    };
    platform::RemovalDecision decide(const platform::RemovalFacts& facts, std::string_view name);

    platform::FileManager& fileManager_;
    platform::LoginAccount account_;
    std::vector<std::optional<Folder>> folders_;  // by level - 1
    OwnerRuleCache cache_;
};

// The rule again at the moment of a clean, for the entries it is about to remove: each entry's
// folder as it is now (looked at once per folder in a clean) and its owner as the scan recorded
// it (or as it is now, when nothing was recorded). An item whose facts cannot be read (it or
// its folder is gone, the folder is a link) is neither's: never handed to the helper.
class CleanDeletableTest {
  public:
    platform::RemovalDecision operator()(const std::string& path, std::optional<uid_t> owner);

  private:
    std::optional<platform::LoginAccount> account_;
    // By folder; none: the folder could not be read.
    using Folders = std::unordered_map<std::string, std::optional<platform::FolderRemovalRight>>;
    Folders folders_;
    const Folders::value_type* last_ = nullptr;  // nodes stay put as the map grows
    OwnerRuleCache cache_;
};

}  // namespace tessaly
