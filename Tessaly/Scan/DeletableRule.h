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
    bool ownerMayDelete(uid_t owner);

    platform::FileManager& fileManager_;
    platform::LoginAccount account_;
    std::vector<std::optional<Folder>> folders_;  // by level - 1
    std::optional<uid_t> lastOwner_;
    bool lastOwnerMayDelete_ = false;
};

// The rule again at the moment of a clean, for the entries it is about to remove: each entry's
// folder as it is now (looked at once per folder in a clean) and its owner as the scan recorded
// it (or as it is now, when nothing was recorded). An item whose rule cannot be decided (it or
// its folder is gone, the folder is a link) counts as removable, so that the in-process removal
// fails it with its own reason instead of handing it to the helper.
class CleanDeletableTest {
  public:
    bool operator()(const std::string& path, std::optional<uid_t> owner);

  private:
    std::optional<platform::LoginAccount> account_;
    // By folder; none: the folder could not be read.
    using Folders = std::unordered_map<std::string, std::optional<platform::FolderRemovalRight>>;
    Folders folders_;
    const Folders::value_type* last_ = nullptr;  // nodes stay put as the map grows
    std::optional<uid_t> lastOwner_;
    bool lastOwned_ = false;
};

}  // namespace tessaly
