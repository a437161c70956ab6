#pragma once
// The deletable rule as walks apply it to many items. The plain file manager's rule depends
// on the item's folder only (writable, sticky) and on the item's owner, which a listing has
// already read, so it is decided once per folder; any other manager (a test's, or one that
// answers differently) is asked item by item.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Types.h"
#include "Platform/Foundation/URL.h"

namespace platform {
class FileManager;
struct ResourceCache;
}

namespace tessaly {

// True for the platform's own manager, whose rule the folder tests below restate.
bool isPlainFileManager(const platform::FileManager& fileManager);

// FileManager::isDeletableFile for the items of one folder. folderMode is the folder's mode as
// the listing above it read it; without one the folder is looked at here.
class FolderDeletableTest {
  public:
    // folderWritable, when known, spares asking the file manager by the folder's path.
    FolderDeletableTest(platform::FileManager& fileManager, bool plainManager, uid_t uid,
                        const std::string& folderPath, std::optional<mode_t> folderMode,
                        std::optional<bool> folderWritable = std::nullopt);

    // item is an element of the folder's listing; without the listing's facts it is asked
    // about on its own.
    bool operator()(const platform::URL& item) const;
    // The same with the listing's facts about item given apart (null: none).
    bool operator()(const platform::URL& item, const platform::ResourceCache* facts) const;

  private:
    platform::FileManager* fileManager_;
    uid_t uid_;
    bool perItem_ = true;
    bool writable_ = false;
    bool sticky_ = false;
};

// SuperScanService::canDeleteItem for the elements of one walk: the file manager's deletable
// rule (once per folder for the plain manager) and an owner that is absent or the current
// login. The login name is read once, when the walk starts.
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
    bool plainManager_;
    uid_t uid_;
    std::string userName_;
    std::vector<std::optional<Folder>> folders_;  // by level - 1
    std::optional<uid_t> lastOwner_;
    bool lastOwnerMayDelete_ = false;
};

}  // namespace tessaly
