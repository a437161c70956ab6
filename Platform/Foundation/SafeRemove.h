#pragma once
// Removal and opening of items as root without following symbolic links anywhere on the way.
//
// Paths are logical absolute paths under the file-system root. Every component below the root
// is opened with O_NOFOLLOW relative to its parent, so a parent swapped for a link after a scan
// makes the operation fail instead of acting on the link's target. Folders are emptied
// bottom-up relative to their own descriptors and never entered through links.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/ScanRecord.h"

namespace platform {

// A removal that failed: the first failure (a protected location as isBelongsToTheSystem tells
// it), and the sizes of the files (links, anything but folders) that did go all the same: a
// folder with a mount inside loses everything else.
struct RemovalError : SystemError {
    RemovalError() = default;
    RemovalError(SystemError error, std::int64_t removed = 0)
        : SystemError(std::move(error)), removedBytes(removed) {}
    std::int64_t removedBytes = 0;
};
// The sizes of the files that went.
using RemovalResult = Result<std::int64_t, RemovalError>;

// The bytes a removal took away, whether or not it went as a whole.
inline std::int64_t removedBytesOf(const RemovalResult& r) {
    return r ? *r : r.error().removedBytes;
}

// What one clean changed itself: unlinking one name of a file that has others changes the
// file's status-change time (and link count). While a ledger is in use on a thread (a Scope),
// its removals note each such file as they left it, and a later name of the same file still
// matches its record when the status-change time is the only difference and is the one this
// clean's own removal left; a change by anyone else (a later time) is still refused.
class RemovalLedger {
  public:
    // The ledger the removals of this thread use while it lives.
    class Scope {
      public:
        explicit Scope(RemovalLedger& ledger);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        RemovalLedger* previous_;
    };

    void noteUnlinked(std::uint64_t device, std::uint64_t inode, std::int64_t changedNanos);
    // The record as this clean's own removals left the item: the status-change time they left,
    // when the file is one of theirs, else the record as it is.
    ScanRecord asLeft(const ScanRecord& scanned) const;
    // Whether `now` is still `scanned`, this clean's own changes allowed for.
    bool stillScanned(const ScanRecord& scanned, const ScanRecord& now) const;

    static RemovalLedger* current();

  private:
    mutable std::mutex mutex_;  // guards changed_
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> changed_;
};

// Removes the item (a folder with everything below it). A link is removed itself.
// - The last component is the item's name exactly: folding may find the folders above it,
//   never the item. A missing name fails with ENOENT and "<path> is gone".
// - Nothing on another mount is touched (mount identities are compared, so a bind mount of the
//   same file system counts): an item that is itself a mount point, a bind-mounted file
//   included, fails with EXDEV and "<path> is on another file system"; a mount below is left
//   with everything on it, and the folders above it stay (EXDEV, the same text).
// - Nothing at or below a protected location (ProtectedLocations.h) is touched: the item itself
//   fails with kBelongsToTheSystemError and "“<name>” belongs to the system"; one found below
//   is left, and the folders above it stay (the same text, with its name).
RemovalResult safeRemoveItem(const std::string& logicalPath);

// safeRemoveItem for an item of the product's own work (a file in its support folder) or its
// own installation: only the system's locations are protected.
RemovalResult safeRemoveOwnItem(const std::string& logicalPath);

// safeRemoveItem, but only while the item is still the one scanned (stillScanned); otherwise
// nothing is touched and it fails with ESTALE and "<path> changed since the scan". A record
// with nothing recorded matches nothing (ESTALE, "<path> has no record of the scan").
// safeRemoveItem alone is for paths the user named and for the program's own files. A folder
// whose record says its contents were listed goes as removeEmptiedFolder does.
RemovalResult removeScannedItem(const std::string& logicalPath, const ScanRecord& scanned);

// The folder, only while it is still the one scanned and empty: one rmdir in its checked
// parent, never the recursive walk. A folder that holds anything fails with ENOTEMPTY and
// "<path> holds items added since the scan"; it and all in it stay.
RemovalResult removeEmptiedFolder(const std::string& logicalPath, const ScanRecord& scanned);

// What a scan read of a folder it lists as one item: every entry below it (files, links,
// folders, empty ones included) by its path inside the folder, with its record; walked without
// following a link and without entering another mount.
struct ListedEntry {
    std::string name;  // "a", "sub/b"
    ScanRecord record;
};
using FolderListing = std::vector<ListedEntry>;
Result<FolderListing> listFolderTree(const std::string& logicalPath);
// Whether the folder still holds exactly what was listed: the same names, each still its item.
bool stillListed(const FolderListing& scanned, const FolderListing& now);
// The folder, only while it holds what was listed: each entry goes by its record, the deepest
// first, each folder (the item's own last) only while empty; whatever came since stays, and the
// folders above it. A listing that differs before anything goes fails with ESTALE and
// "<path> changed since the scan", nothing touched.
RemovalResult removeListedFolder(const std::string& logicalPath, const ScanRecord& scanned,
                                 const FolderListing& listing);

// The wire form a helper receives beside such a folder's record: an array of {"Name", the
// entry's "ScanRecord"}, in the listing's order.
inline constexpr const char* kFolderListingKey = "FolderListing";
PlistValue folderListingToPlist(const FolderListing& listing);
// nullopt when the value is not such an array, or a name is not a path inside the folder
// (empty, absolute, or with an empty, "." or ".." component).
std::optional<FolderListing> folderListingFromPlist(const PlistValue& value);

// The item a move takes, checked as a removal checks it before anything goes, and its folder
// opened for the rename: nothing at or below a protected location, nor a folder holding one
// (kBelongsToTheSystemError, openParentToCarry), no
// link on the way (ELOOP), the name exactly (ENOENT, "<path> is gone"), not a mount point
// (EXDEV, "<path> is on another file system"). A scanned item (`scanned`) only while it is still
// that item (ESTALE, "<path> changed since the scan"; a record with nothing recorded, "<path>
// has no record of the scan"): a folder mounted or swapped over one of its folders since the
// scan shows another item there. A path the user named (null) is taken as it is.
Result<ParentFolder> openMoveSource(const std::string& logicalPath, const ScanRecord* scanned);

// Test hook, called by safeRemoveItem before each unlink or rmdir with the logical path of the
// item about to go. A result other than 0 fails that step with the error number instead of
// doing it; the removal goes on with the rest. An empty hook removes it.
using SafeRemoveStepHook = std::function<int(const std::string& logicalPath)>;
void setSafeRemoveStepHook(SafeRemoveStepHook hook);

}  // namespace platform
