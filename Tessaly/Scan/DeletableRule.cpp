#include "Tessaly/Scan/DeletableRule.h"

#include <typeinfo>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/NoFollow.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

bool isPlainFileManager(const platform::FileManager& fileManager) {
    return typeid(fileManager) == typeid(platform::FileManager);
}

FolderDeletableTest::FolderDeletableTest(platform::FileManager& fileManager, bool plainManager,
                                         uid_t uid, const std::string& folderPath,
                                         std::optional<mode_t> folderMode,
                                         std::optional<bool> folderWritable)
    : fileManager_(&fileManager), uid_(uid) {
    if (!plainManager) return;
    if (!folderMode) {
        auto attributes = fileManager.attributesOfItem(folderPath);
        // A folder named through a link: the rule looks at the link's target.
        if (!attributes || attributes->type != platform::FileType::directory) return;
        folderMode = attributes->posixPermissions;
    }
    perItem_ = false;
    writable_ = folderWritable ? *folderWritable : fileManager.isWritableFile(folderPath);
    sticky_ = (*folderMode & platform::kStickyPermission) != 0;
}

bool FolderDeletableTest::operator()(const platform::URL& item) const {
    return (*this)(item, item.resourceCache().get());
}

bool FolderDeletableTest::operator()(const platform::URL& item,
                                     const platform::ResourceCache* facts) const {
    if (perItem_ || !facts) return fileManager_->isDeletableFile(item.path());
    if (!writable_) return false;
    return !sticky_ || facts->uid == uid_;
}

WalkDeletableTest::WalkDeletableTest(platform::FileManager& fileManager)
    : fileManager_(fileManager),
      plainManager_(isPlainFileManager(fileManager)),
      uid_(platform::currentUID()) {
    if (plainManager_) userName_ = platform::NSUserName();
}

bool WalkDeletableTest::ownerMayDelete(uid_t owner) {
    if (lastOwner_ != owner) {
        auto name = platform::accountName(owner);
        lastOwner_ = owner;
        lastOwnerMayDelete_ = !name || *name == userName_;
    }
    return lastOwnerMayDelete_;
}

bool WalkDeletableTest::operator()(const platform::URL& item, const std::string& path,
                                   platform::Int level) {
    const auto& facts = item.resourceCache();
    if (!plainManager_ || !facts || level < 1) return SuperScanService::canDeleteItem(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return SuperScanService::canDeleteItem(path);
    const std::string_view folder =
        slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
    const size_t index = static_cast<size_t>(level - 1);
    if (folders_.size() <= index) folders_.resize(index + 1);
    auto& cached = folders_[index];
    if (!cached || cached->path != folder) {
        std::string folderPath(folder);
        FolderDeletableTest test(fileManager_, true, uid_, folderPath, std::nullopt);
        cached.emplace(Folder{std::move(folderPath), test});
    }
    if (!cached->test(item)) return false;
    return ownerMayDelete(facts->uid);
}

}  // namespace tessaly
