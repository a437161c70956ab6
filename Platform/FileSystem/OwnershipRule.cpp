/*
 * Decides who removes an item by weighing two separate answers: who owns the item, and what the
 * folder holding it permits. The folder answer comes from mode bits captured once in a small
 * callable, which can then be asked about many item owners. decideRemoval works only on facts
 * gathered beforehand, so it does no file-system access of its own beyond the account-name lookup
 * for the owner.
 */
#include "Platform/FileSystem/OwnershipRule.h"

#include <algorithm>

#include "Platform/FileSystem/NoFollow.h"
#include "Platform/System/UserIdentity.h"

namespace platform {

FolderRemovalRight::FolderRemovalRight(const LoginAccount& account, const FolderFacts& folder) {
    constexpr std::uint32_t kWriteSearch = 03;
    sticky_ = (folder.mode & kStickyPermission) != 0;
    if (account.uid) own_ = *account.uid;
    // Root skips the class bits, but sticky_ and own_ are already set, so in a sticky folder it
    // still gets only items of uid 0.
    if (account.uid && *account.uid == 0) {
        writable_ = true;
        return;
    }
    // One class of the mode applies, the first that matches, as the kernel decides.
    std::uint32_t bits = folder.mode & kWriteSearch;  // others
    // A matching class is final even when a later one grants more: mode 0077 gives the folder's
    // owner 0 and so no right, though others would have 3.
    if (account.uid && folder.owner == *account.uid)
        bits = (folder.mode >> 6) & kWriteSearch;
    else if (std::find(account.groups.begin(), account.groups.end(), folder.group) !=
             account.groups.end())
        bits = (folder.mode >> 3) & kWriteSearch;
    // Both bits are needed: for a group member, mode 0750 gives 5 & 3 = 1, search without write,
    // which is not enough.
    writable_ = bits == kWriteSearch;
}

bool ownedByLogin(const LoginAccount& account, uid_t owner) {
    if (account.uid && owner == *account.uid) return true;
    auto name = accountName(owner);
    return !name || *name == account.name;
}

RemovalDecision decideRemoval(const LoginAccount& account, const RemovalFacts& facts,
                              std::string_view name) {
    RemovalDecision decision;
    decision.loginOwns = facts.owner && ownedByLogin(account, *facts.owner);
    if (facts.placeRefusal) {
        decision.reason = *facts.placeRefusal;
        return decision;
    }
    // Past this check both optionals hold a value, which the dereference of folderLetsLogin below
    // relies on.
    if (!facts.owner || !facts.folderLetsLogin) {
        decision.reason = !facts.unreadable.empty()
                              ? facts.unreadable
                              : "“" + std::string(name) + "” couldn’t be read";
        return decision;
    }
    decision.route = decision.loginOwns && *facts.folderLetsLogin ? RemovalRoute::inProcess
                                                                  : RemovalRoute::helper;
    return decision;
}

}  // namespace platform
