#include "Tessaly/Scan/DeletableRule.h"

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

FolderDeletableTest::FolderDeletableTest(platform::FileManager& fileManager,
                                         const platform::LoginAccount& account,
                                         const std::string& folderPath,
                                         std::optional<platform::FolderFacts> folder)
    : fileManager_(&fileManager) {
    if (!folder) {
        auto attributes = fileManager.attributesOfItem(folderPath);
        // A folder named through a link: the rule looks at the link's target.
        if (!attributes || attributes->type != platform::FileType::directory) return;
        folder = platform::FolderFacts{attributes->ownerAccountID, attributes->groupOwnerAccountID,
                                       attributes->posixPermissions};
    }
    right_.emplace(account, *folder);
}

bool FolderDeletableTest::operator()(const platform::URL& item) const {
    return (*this)(item, item.resourceCache().get());
}

bool FolderDeletableTest::operator()(const platform::URL& item,
                                     const platform::FileStatus* facts) const {
    if (!right_ || !facts) return fileManager_->isDeletableFile(item.path());
    return fileManager_->isDeletableListedItem(item, *right_, facts->owner);
}

WalkDeletableTest::WalkDeletableTest(platform::FileManager& fileManager)
    : fileManager_(fileManager), account_(platform::loginAccount()) {}

bool WalkDeletableTest::ownerMayDelete(uid_t owner) {
    if (lastOwner_ != owner) {
        lastOwner_ = owner;
        lastOwnerMayDelete_ = platform::ownedByLogin(account_, owner);
    }
    return lastOwnerMayDelete_;
}

bool WalkDeletableTest::operator()(const platform::URL& item, const std::string& path,
                                   platform::Int level) {
    const auto& facts = item.resourceCache();
    if (!facts || level < 1) return SuperScanService::canDeleteItem(path);
    // A walk's paths are URL paths: no trailing "/".
    const std::string_view folder = platform::parentFolder(path);
    if (folder.empty()) return SuperScanService::canDeleteItem(path);
    const size_t index = static_cast<size_t>(level - 1);
    if (folders_.size() <= index) folders_.resize(index + 1);
    auto& cached = folders_[index];
    if (!cached || cached->path != folder) {
        std::string folderPath(folder);
        FolderDeletableTest test(fileManager_, account_, folderPath, std::nullopt);
        cached.emplace(Folder{std::move(folderPath), test});
    }
    if (!cached->test(item)) return false;
    return ownerMayDelete(facts->owner);
}

bool CleanDeletableTest::operator()(const std::string& path, std::optional<uid_t> owner) {
    const std::string_view item = platform::withoutTrailingSlash(path);
    const std::string_view folder = platform::parentFolder(item);
    if (folder.empty() || item == "/") return true;
    if (!account_) account_ = platform::loginAccount();
    // Entries come folder by folder: the last folder's rights are at hand.
    if (!last_ || last_->first != folder) {
        auto [at, added] = folders_.try_emplace(std::string(folder));
        if (added) {
            auto facts = platform::statNoFollow(at->first);
            if (facts && facts->isFolder())
                at->second.emplace(*account_, platform::FolderFacts{facts->owner, facts->group,
                                                                    facts->permissions()});
        }
        last_ = &*at;
    }
    const auto& right = last_->second;
    if (!right) return true;
    if (!owner) {
        auto facts = platform::statNoFollow(std::string(item));
        if (!facts) return true;
        owner = facts->owner;
    }
    if (lastOwner_ != owner) {
        lastOwner_ = owner;
        lastOwned_ = platform::ownedByLogin(*account_, *owner);
    }
    return lastOwned_ && (*right)(*owner);
}

}  // namespace tessaly
