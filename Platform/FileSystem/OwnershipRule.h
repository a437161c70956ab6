#pragma once
// Whether the login user (NSUserName()) may remove an item, decided from what the file system
// records rather than from what this process may do: a process that runs as root for another
// login never sees EACCES, yet must hand over to the privileged helper what that login may not
// remove itself.
//
// The rule has two parts. The owner: the item's owner is the login user by name, or has no
// account. The folder: the folder holding the item lets the login user unlink in it (write and
// search for the login's class of the folder's mode bits: its owner, one of its groups, or
// others), and when the folder is sticky the item is the login user's own. Root writes in every
// folder but keeps to the sticky part.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/System/UserIdentity.h"

namespace platform {

struct FolderFacts {
    uid_t owner = 0;
    gid_t group = 0;
    std::uint32_t mode = 0;  // at least the permission bits, the sticky bit included
};

// The folder part, for an item of itemOwner in the folder.
class FolderRemovalRight {
  public:
    FolderRemovalRight(const LoginAccount& account, const FolderFacts& folder);
    bool operator()(uid_t itemOwner) const { return writable_ && (!sticky_ || itemOwner == own_); }

  private:
    bool writable_ = false;
    bool sticky_ = false;
    uid_t own_ = static_cast<uid_t>(-1);  // no item has it when the login has no account
};

// The owner part: the owner's account name is the login's, or the owner has no account.
bool ownedByLogin(const LoginAccount& account, uid_t owner);

// The first uid the target gives a login account; below it are root and the system's own
// accounts (daemons and services).
inline constexpr uid_t kFirstLoginUID = 501;
// Whether root or one of the system's accounts owns an item of this owner.
inline bool systemAccountOwns(uid_t owner) {
    return owner < kFirstLoginUID;
}

// ---- the owner rule, composed ----
// Whether this login removes an item in this process, hands it to the privileged helper, or
// neither, from the item's facts. Every cleaner, the shredder, the walks and both helpers ask
// this one function.

struct RemovalFacts {
    std::optional<uid_t> owner;           // the item's owner; nullopt: it could not be read
    std::optional<bool> folderLetsLogin;  // the folder part (FolderRemovalRight); nullopt:
                                          // the folder could not be read
    // The refusal of the item's place by the protected locations and the system-owner
    // allow-list (refuseProtected), when the caller looked: a place no one removes from.
    std::optional<std::string> placeRefusal;
    std::string unreadable;  // why a fact could not be read (the failed look's text)
};

enum class RemovalRoute : std::uint8_t { inProcess, helper, neither };

struct RemovalDecision {
    RemovalRoute route = RemovalRoute::neither;
    bool loginOwns = false;  // the owner part held (false when the owner could not be read)
    std::string reason;      // why neither
};

// A refused place: neither, with the refusal. Facts that cannot be read: neither, with why
// ("“<name>” couldn’t be read" when the caller has no text). The login's own item in a folder
// that lets it: in process. Anything else: the helper.
RemovalDecision decideRemoval(const LoginAccount& account, const RemovalFacts& facts,
                              std::string_view name);

}  // namespace platform
