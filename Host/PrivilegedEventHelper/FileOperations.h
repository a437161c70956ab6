#pragma once
// What the helper does to files as root. Every path is a logical path it was sent; none is
// followed through a link anywhere on the way (Platform/Foundation/SafeRemove.h), and a
// path with ".", ".." or empty components is refused rather than cleaned up.

#include <string>

#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"

namespace eventhelper {

struct ItemOutcome {
    ItemStatus status = ItemStatus::Success;
    int error = 0;            // errno of the failure, 0 on success
    std::string description;  // "" on success

    bool ok() const { return status == ItemStatus::Success; }
};

// Removes the item with everything below it; a link is removed itself. An item that is already
// gone counts as removed: the application may send a path again that its own pass removed.
// Nothing at or below a protected location (Platform/Foundation/ProtectedLocations.h) is
// removed, overwritten or moved by anything here: "“<name>” belongs to the system".
ItemOutcome removeItem(const std::string& path);

// The helper's own installation (its tool and its job) removed on request: the product's own
// items are not protected from it, the system's still are.
ItemOutcome removeOwnInstallation(const std::string& path);

// The same, only while the item is still the one a scan recorded (every field of the record
// compared, the record's type included): a changed item fails with "<path> changed since the
// scan" and is not touched, a missing one fails with "<path> is gone" (the scan saw it, so it
// did not go by this request). A folder sent with the listing the scan read of it (a duplicate
// folder) goes entry by entry as platform::removeListedFolder says: each entry only while it is
// still its item, each folder only while empty, and nothing when the listing differs.
ItemOutcome removeScannedItem(const std::string& path, const platform::ScanRecord& record,
                              const platform::FolderListing* listing = nullptr);

// Overwrites a regular file in place three times (0xFF, random bytes, zero, each pass synced),
// then reads it back for zeros. Refused without opening anything: links, FIFOs, devices,
// folders (EISDIR/ELOOP/EINVAL), and files with more than one name, whose bytes other folders
// share (EMLINK). An empty file has nothing to overwrite and succeeds.
ItemOutcome overwriteFile(const std::string& path);

// Shred: a regular file is overwritten and then removed; a folder has every regular file below
// it overwritten (never entering links) and is then removed; a link, FIFO or device node is
// removed without being opened. A failed overwrite keeps the item (ShreadFail); a failed
// removal is DeleteError.
ItemOutcome shredItem(const std::string& path);

// Moves the item to `destination` (rename relative to both folders' descriptors). An existing
// destination is never replaced. Failures are MoveFail. The source is checked as a removal
// checks it (platform::openMoveSource): a scanned item (`scanned`) only while it is still the
// one recorded ("<path> changed since the scan", "<path> is gone"); a path the user named (null)
// as it is; either way no link on the way, no mount point, nothing protected.
ItemOutcome moveItem(const std::string& source, const std::string& destination,
                     const platform::ScanRecord* scanned = nullptr);

// Switches a plug-in between its folder and that folder's twin (the same name with " Disabled"
// added or taken away). A missing destination folder is made first, with the owner, group and
// permissions of its twin beside it. The destination's name is never replaced: when it is
// taken, the first free one of "0<name>", "1<name>", ... (kPluginNameBound tries) is used,
// and *movedTo is the path the item went to. Failures are MoveFail. The source is checked as
// moveItem checks it, with the scan's record when it is a scanned plug-in.
inline constexpr int kPluginNameBound = 1000;
ItemOutcome movePlugin(const std::string& source, const std::string& destination,
                       std::string* movedTo, const platform::ScanRecord* scanned = nullptr);

}  // namespace eventhelper
