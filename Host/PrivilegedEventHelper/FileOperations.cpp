#include "Host/PrivilegedEventHelper/FileOperations.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/SecureOverwrite.h"

namespace eventhelper {
namespace {

using platform::Int64;
using platform::OverwriteFile;

constexpr size_t kChunk = 1 << 20;

ItemOutcome failure(ItemStatus status, int error, const std::string& what) {
    ItemOutcome o;
    o.status = status;
    o.error = error ? error : EIO;
    o.description = what + ": " + std::strerror(o.error);
    return o;
}

// A failure the walk put in words of its own (a protected location, a removal's first failure):
// its text as it is.
ItemOutcome refusal(ItemStatus status, const platform::SystemError& error) {
    ItemOutcome o;
    o.status = status;
    o.error = error.number;
    o.description = error.text;
    return o;
}

void fillRandom(unsigned char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::getrandom(bytes, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel randomness: still not the old bytes, and the last pass zeroes anyway.
            for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 151u);
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// One pass: every byte of the file written in place, then synced and closed, both checked.
// `folder`: the folder as the walk listed the file in it, or null for a file named itself.
bool overwritePass(const std::string& path, int fill, bool random, std::string* what, int* err,
                   const platform::FileStatus* folder) {
    auto file = OverwriteFile::openWithoutFollowing(path, OverwriteFile::Access::write, folder);
    if (!file) {
        *err = file.errorNumber();
        *what = *err == EMLINK ? "not overwritten, the file has other names: " + path
                : *err == platform::kBelongsToTheSystemError
                    ? platform::belongsToTheSystemText(platform::leafAsSent(path))
                    : "could not open " + path;
        return false;
    }
    const Int64 size = file->size();
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<Int64>(size, kChunk)),
                                      static_cast<unsigned char>(fill));
    for (Int64 offset = 0; offset < size;) {
        size_t n = static_cast<size_t>(std::min<Int64>(kChunk, size - offset));
        if (random) fillRandom(buffer.data(), n);
        if (auto written = file->writeAll(offset, buffer.data(), n); !written) {
            *err = written.errorNumber();
            *what = "could not write " + path;
            return false;
        }
        offset += static_cast<Int64>(n);
    }
    auto synced = file->syncData();
    if (synced) synced = file->close();
    if (!synced) {
        *err = synced.errorNumber();
        *what = "could not sync " + path;
        return false;
    }
    return true;
}

bool verifyZero(const std::string& path, std::string* what, int* err,
                const platform::FileStatus* folder) {
    auto file = OverwriteFile::openWithoutFollowing(path, OverwriteFile::Access::read, folder);
    if (!file) {
        *err = file.errorNumber();
        *what = "could not open " + path + " to check it";
        return false;
    }
    std::vector<unsigned char> buffer(kChunk);
    for (Int64 offset = 0;;) {
        auto got = file->read(offset, buffer.data(), buffer.size());
        if (!got) {
            *err = got.errorNumber();
            *what = "could not read back " + path;
            return false;
        }
        const auto n = static_cast<ssize_t>(*got);
        if (n == 0) break;
        if (std::any_of(buffer.begin(), buffer.begin() + n, [](unsigned char b) { return b; })) {
            *err = EIO;
            *what = "overwritten bytes did not read back as zero: " + path;
            return false;
        }
        offset += n;
    }
    // Reads back the whole length that was written: a file cut meanwhile is not "shredded".
    return true;
}

ItemOutcome overwriteListed(const std::string& path, const platform::FileStatus* folder);

// The first failure of a walk below a shredded folder, kept.
void keepFirst(ItemOutcome* first, const ItemOutcome& o) {
    if (!o.ok() && first->ok()) *first = o;
}

// A folder the walk opens again that is no longer the one it listed (platform::
// walkedFolderChange): a mount laid over it is another file system's, never written.
ItemOutcome changedFolder(const std::string& folder, int change) {
    ItemOutcome o = failure(ItemStatus::ShreadFail, change, "could not open " + folder);
    if (change == EXDEV) o.description = folder + " is on another file system";
    if (change == ESTALE) o.description = folder + " changed since it was listed";
    return o;
}

// Overwrites every regular file below the folder, `looked` as the walk above saw it; the first
// failure is kept, the rest still overwritten. Links and other items are left for the removal.
// Each folder is opened only while it is still the one listed, and each file only while its
// folder is: a mount laid over a folder below after the walk listed it is never written.
void overwriteBelow(const std::string& folder, const platform::FileStatus& looked,
                    ItemOutcome* first) {
    auto dir = platform::openFolderNoFollow(folder, platform::LeafMatch::exact);
    if (!dir) {
        keepFirst(first, failure(ItemStatus::ShreadFail, dir.errorNumber(), "could not open " + folder));
        return;
    }
    if (int change = platform::walkedFolderChange(dir->get(), looked.device, looked.inode,
                                                  looked.mountId)) {
        keepFirst(first, changedFolder(folder, change));
        return;
    }
    auto names = platform::listFolder(dir->get());
    if (!names) {
        keepFirst(first,
                  failure(ItemStatus::ShreadFail, names.errorNumber(), "could not open " + folder));
        return;
    }
    // Nothing on another mount (a bind mount included) is overwritten: the removal leaves it.
    // The files first, then the folders below.
    std::vector<std::pair<std::string, platform::FileStatus>> files, folders;
    for (const auto& name : *names) {
        auto st = platform::statAt(dir->get(), name);
        if (!st || platform::onAnotherMount(looked.mountId, st->mountId) || st->mountRoot) continue;
        if (st->isRegular()) files.emplace_back(name, *st);
        if (st->isFolder()) folders.emplace_back(name, *st);
    }
    dir->reset();
    for (const auto& [name, st] : files)
        keepFirst(first, overwriteListed(platform::joinedPath(folder, name), &looked));
    for (const auto& [name, st] : folders)
        overwriteBelow(platform::joinedPath(folder, name), st, first);
}

// "X Disabled" for "X", and "X" for "X Disabled".
std::string twinName(const std::string& name) {
    static const std::string kDisabled = " Disabled";
    if (name.size() > kDisabled.size() &&
        name.compare(name.size() - kDisabled.size(), kDisabled.size(), kDisabled) == 0)
        return name.substr(0, name.size() - kDisabled.size());
    return name + kDisabled;
}

// Makes the missing folder at `folder` like its twin beside it; another request that made it
// meanwhile is as good.
platform::Result<void> makeFolderLikeTwin(const std::string& folder) {
    PLATFORM_TRY(parent, platform::openParentNoFollow(folder));
    PLATFORM_TRY(twin, platform::statAt(parent->folder.get(), twinName(parent->leaf)));
    if (!twin->isFolder())
        return platform::systemError(ENOTDIR, "the twin of " + folder + " is not a folder");
    auto made = platform::makeFolderLikeAt(parent->folder.get(), parent->leaf, *twin);
    if (!made && made.errorNumber() != EEXIST) return made;
    return {};
}

}  // namespace

namespace {

// A removal of a path the helper was sent: one that is already gone counts as removed.
ItemOutcome removalOutcome(const platform::RemovalResult& r) {
    if (r || r.errorNumber() == ENOENT) return {};
    return refusal(ItemStatus::DeleteError, r.error());
}

}  // namespace

ItemOutcome removeItem(const std::string& path) {
    return removalOutcome(platform::safeRemoveItem(path));
}

ItemOutcome removeOwnInstallation(const std::string& path) {
    return removalOutcome(platform::safeRemoveOwnItem(path));
}

ItemOutcome removeScannedItem(const std::string& path, const platform::ScanRecord& record,
                              const platform::FolderListing* listing) {
    platform::RemovalResult r = listing ? platform::removeListedFolder(path, record, *listing)
                                        : platform::removeScannedItem(path, record);
    if (r) return {};
    ItemOutcome o = refusal(ItemStatus::DeleteError, r.error());
    if (r.errorNumber() == ENOENT) o.description = path + " is gone";
    return o;
}

namespace {

ItemOutcome overwriteListed(const std::string& path, const platform::FileStatus* folder) {
    std::string what;
    int err = 0;
    if (!overwritePass(path, 0xFF, false, &what, &err, folder) ||
        !overwritePass(path, 0, true, &what, &err, folder) ||
        !overwritePass(path, 0, false, &what, &err, folder) ||
        !verifyZero(path, &what, &err, folder)) {
        if (err == platform::kBelongsToTheSystemError)
            return refusal(ItemStatus::ShreadFail, platform::SystemError{err, what});
        if (folder && (err == EXDEV || err == ESTALE))
            return changedFolder(platform::folderAsSent(path), err);
        return failure(ItemStatus::ShreadFail, err, what);
    }
    return {};
}

}  // namespace

ItemOutcome overwriteFile(const std::string& path) {
    return overwriteListed(path, nullptr);
}

ItemOutcome shredItem(const std::string& path) {
    // A folder carries what lies below it: one holding a protected location is not shredded.
    if (auto refused = platform::refuseCarried(path); !refused)
        return refusal(ItemStatus::ShreadFail, refused.error());
    auto st = platform::statNoFollow(path, platform::LeafMatch::exact);
    if (!st) return failure(ItemStatus::DeleteError, st.errorNumber(), "could not look at " + path);
    // A mount point is another file system's: neither overwritten nor removed.
    if (auto mounted = platform::isMountPoint(path); !mounted || *mounted) {
        ItemOutcome o = failure(ItemStatus::DeleteError, mounted ? EXDEV : mounted.errorNumber(),
                                "could not look at " + path);
        if (mounted) o.description = path + " is on another file system";
        return o;
    }
    if (st->isRegular()) {
        ItemOutcome o = overwriteFile(path);
        if (!o.ok()) return o;
    } else if (st->isFolder()) {
        ItemOutcome first;
        overwriteBelow(path, *st, &first);
        if (!first.ok()) return first;
    }
    // Links, FIFOs and device nodes are never opened: removing the name is all there is to do.
    platform::RemovalResult r = platform::safeRemoveItem(path);
    if (r) return {};
    return refusal(ItemStatus::DeleteError, r.error());
}

namespace {

// The source of a move checked and its folder opened (platform::openMoveSource); a failure as
// the move's outcome, with the walk's text.
platform::Result<platform::ParentFolder> moveSource(const std::string& source,
                                                    const platform::ScanRecord* scanned,
                                                    ItemOutcome* failed) {
    auto from = platform::openMoveSource(source, scanned);
    if (!from) *failed = refusal(ItemStatus::MoveFail, from.error());
    return from;
}

}  // namespace

ItemOutcome moveItem(const std::string& source, const std::string& destination,
                     const platform::ScanRecord* scanned) {
    ItemOutcome failed;
    auto from = moveSource(source, scanned, &failed);
    if (!from) return failed;
    auto to = platform::openParentNoFollow(destination);
    if (!to)
        return failure(ItemStatus::MoveFail, to.errorNumber(),
                       "could not open the folder of " + destination);
    auto moved =
        platform::renameNoReplaceAt(from->folder.get(), from->leaf, to->folder.get(), to->leaf);
    if (!moved)
        return failure(ItemStatus::MoveFail, moved.errorNumber(),
                       "could not move " + source + " to " + destination);
    return {};
}

}  // namespace eventhelper

namespace eventhelper {

ItemOutcome movePlugin(const std::string& source, const std::string& destination,
                       std::string* movedTo, const platform::ScanRecord* scanned) {
    ItemOutcome failed;
    auto from = moveSource(source, scanned, &failed);
    if (!from) return failed;
    const std::string folder = platform::folderAsSent(destination);
    auto to = platform::openParentNoFollow(destination);
    if (!to && to.errorNumber() == ENOENT) {
        auto made = makeFolderLikeTwin(folder);
        if (!made) return failure(ItemStatus::MoveFail, made.errorNumber(), made.error().text);
        to = platform::openParentNoFollow(destination);
    }
    if (!to)
        return failure(ItemStatus::MoveFail, to.errorNumber(),
                       "could not open the folder of " + destination);
    const std::string leaf = platform::leafAsSent(destination);
    for (int counter = -1; counter < kPluginNameBound; ++counter) {
        const std::string name = counter < 0 ? leaf : std::to_string(counter) + leaf;
        auto moved =
            platform::renameNoReplaceAt(from->folder.get(), from->leaf, to->folder.get(), name);
        if (moved) {
            if (movedTo) *movedTo = platform::joinedPath(folder, name);
            return {};
        }
        if (moved.errorNumber() != EEXIST)
            return failure(
                ItemStatus::MoveFail, moved.errorNumber(),
                "could not move " + source + " to " + platform::joinedPath(folder, name));
    }
    return failure(ItemStatus::MoveFail, EEXIST, "no free name for " + leaf + " in " + folder);
}

}  // namespace eventhelper
