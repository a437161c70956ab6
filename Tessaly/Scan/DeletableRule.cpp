/*
 * Decides whether the login may remove an item, splitting the question into a folder part and an
 * owner part so that neither is worked out anew for each item. During a walk, WalkDeletableTest
 * keeps one folder test per depth and turns its answer into a yes or no. Before a clean,
 * CleanDeletableTest reads each folder's rights once and returns the whole decision. Both pass
 * their facts through an OwnerRuleCache, which repeats the last decision while the owner stays the
 * same.
 */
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
    // Reached only with facts in hand; after the early return right_ stays empty and each item is
    // asked about by path.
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

platform::RemovalDecision OwnerRuleCache::decide(const platform::LoginAccount& account,
                                                 const platform::RemovalFacts& facts,
                                                 std::string_view name) {
    // Only the owner part looks anything up (the owner's account name): kept per owner.
    if (!facts.owner || facts.placeRefusal || !facts.folderLetsLogin)
        return platform::decideRemoval(account, facts, name);
    // The folder's answer picks the slot and the owner is compared inside it: owners 501, 501, 0
    // in a folder that lets the login cost two decisions. The account is not compared, so one
    // cache must serve one account.
    auto& known = *facts.folderLetsLogin ? lets_ : refuses_;
    if (!known || known->first != *facts.owner)
        known.emplace(*facts.owner, platform::decideRemoval(account, facts, name));
    return known->second;
}

platform::RemovalDecision WalkDeletableTest::decide(const platform::RemovalFacts& facts,
                                                    std::string_view name) {
    return cache_.decide(account_, facts, name);
}

bool WalkDeletableTest::operator()(const platform::URL& item, const std::string& path,
                                   platform::Int level) {
    const auto& facts = item.resourceCache();
    // The walk's root (level 0) has no slot in folders_, and an item without listing facts has no
    // owner to decide by.
    if (!facts || level < 1) return SuperScanService::canDeleteItem(path);
    // A walk's paths are URL paths: no trailing "/".
    const std::string_view folder = platform::parentFolder(path);
    if (folder.empty()) return SuperScanService::canDeleteItem(path);
    const size_t index = static_cast<size_t>(level - 1);
    if (folders_.size() <= index) folders_.resize(index + 1);
    // One slot per depth: below /a, the item /a/b/c (level 2) puts /a/b in slot 1, while /a stays
    // in slot 0 for the next child of /a. The path comparison replaces a slot once the walk enters
    // a sibling folder.
    auto& cached = folders_[index];
    if (!cached || cached->path != folder) {
        std::string folderPath(folder);
        FolderDeletableTest test(fileManager_, account_, folderPath, std::nullopt);
        cached.emplace(Folder{std::move(folderPath), test});
    }
    platform::RemovalFacts removal;
    removal.owner = facts->owner;
    removal.folderLetsLogin = cached->test(item);
    return decide(removal, platform::lastComponent(path)).route ==
           platform::RemovalRoute::inProcess;
}

platform::RemovalDecision CleanDeletableTest::operator()(const std::string& path,
                                                         std::optional<uid_t> owner) {
    const std::string_view item = platform::withoutTrailingSlash(path);
    const std::string_view folder = platform::parentFolder(item);
    if (!account_) account_ = platform::loginAccount();
    const std::string_view name = platform::lastComponent(item);
    platform::RemovalFacts facts;
    if (folder.empty() || item == "/") return cache_.decide(*account_, facts, name);
    // Entries come folder by folder: the last folder's rights are at hand.
    if (!last_ || last_->first != folder) {
        // A folder that cannot be read, or is a link, keeps its empty right, so the failure is
        // remembered and not looked up again.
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
    // A recorded owner is taken without looking at the item.
    if (right && !owner) {
        auto status = platform::statNoFollow(std::string(item));
        if (status)
            owner = status->owner;
        else
            facts.unreadable = status.error().text;
    }
    facts.owner = owner;
    // Left unset when the folder or owner is unknown, which makes the cache pass the facts,
    // unreadable included, straight to decideRemoval.
    if (right && owner) facts.folderLetsLogin = (*right)(*owner);
    return cache_.decide(*account_, facts, name);
}

}  // namespace tessaly
