#include "Platform/Foundation/SafeRemove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Base/Guarded.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/ProtectedLocations.h"

namespace platform {
namespace {

// Folders deeper than this give up their descriptors while their children are emptied and are
// opened again through ".." (checked against the device and inode seen on the way down), so
// that a deep tree does not run out of descriptors.
constexpr size_t kMaxOpenFolders = 64;

Guarded<SafeRemoveStepHook>& hookStorage() {
    static Guarded<SafeRemoveStepHook> hook;
    return hook;
}
SafeRemoveStepHook currentHook() {
    return hookStorage().get();
}

// A failure of the walk, the call and the path kept apart (EBUSY is a mount in the way too).
SystemError failureOf(int error, const char* what, const std::string& path) {
    if (error == EXDEV || error == EBUSY)
        return SystemError{error, path + " is on another file system"};
    return systemError(error, what, path);
}

std::string goneText(const std::string& path) {
    return path + " is gone";
}

// The first failure of a removal and the bytes that went meanwhile.
struct Outcome {
    SystemError error;  // number 0 while nothing failed
    std::int64_t removedBytes = 0;

    bool failed() const { return error.number != 0; }
    RemovalResult result() const {
        if (!failed()) return removedBytes;
        return RemovalError(error, removedBytes);
    }
};

// The walk's one look at an entry ("" : the folder fd itself).
Result<FileStatus> lookAt(int dirFd, const char* name) {
    return statxAt(dirFd, name,
                   AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH));
}

struct Entry {
    std::string name;
};

struct Frame {
    UniqueFd fd;  // none while given up below kMaxOpenFolders
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // in the parent folder
    std::string path;  // logical, for messages and the hook
    std::vector<Entry> entries;
    size_t next = 0;
    bool incomplete = false;  // something below could not be removed
    // What the system's accounts own may go below it: it lies in a home or an allowed place.
    bool systemItemsMayGo = false;
};

// All names in the folder, read at once so the descriptor can be given up while below it.
Result<void> readEntries(int fd, std::vector<Entry>* entries) {
    PLATFORM_TRY(names, listFolder(fd));
    for (auto& n : *names) entries->push_back(Entry{std::move(n)});
    return {};
}

thread_local RemovalLedger* tCurrentLedger = nullptr;

// unlinkat of a name of a file with other names, noting in the ledger what it left of the file
// (seen through a descriptor taken before, since the name is gone after).
Result<void> unlinkNoting(int dirfd, const std::string& name, std::uint64_t links) {
    RemovalLedger* ledger = RemovalLedger::current();
    const bool noting = ledger && links >= 2;
    const UniqueFd held(noting ? ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                               : -1);
    if (::unlinkat(dirfd, name.c_str(), 0) != 0)
        return systemError(errno, "could not remove", name);
    if (held)
        if (auto left = statOf(held.get()); left && left->links > 0)
            ledger->noteUnlinked(left->device, left->inode, left->changed.sinceEpochNanos());
    return {};
}

// The item `name` in the open folder as a removal or a move finds it before anything goes: its
// status, or why it must not be touched. A scanned item only while it is still `scanned` (this
// thread's ledger allowed for); and only on its folder's mount: a mount point (a bind mount of
// a folder or a file included) is never removed, emptied or moved.
// `looked`: the walk's own look at it just before, when it had one.
Result<FileStatus> itemToChange(int parentFd, const std::string& name, const std::string& path,
                                const ScanRecord* scanned,
                                const std::optional<FileStatus>& looked = std::nullopt) {
    auto status = looked ? Result<FileStatus>(*looked) : statAt(parentFd, name);
    if (!status) {
        // The exact name the scan listed is not there: the item is gone, whatever folds like it
        // now.
        if (status.errorNumber() == ENOENT) return SystemError{ENOENT, path + " is gone"};
        return systemError(status.errorNumber(), "could not look at", path);
    }
    if (scanned) {
        const RemovalLedger* ledger = RemovalLedger::current();
        const ScanRecord now = scanRecordOf(*status);
        if (!(ledger ? ledger->stillScanned(*scanned, now) : stillScanned(*scanned, now)))
            return SystemError{ESTALE, path + " changed since the scan"};
    }
    bool mounted = status->mountRoot;
    if (!status->mountRootKnown) {
        // A kernel that does not mark the root of a mount: compare with the folder's.
        auto parent = lookAt(parentFd, "");
        if (!parent) return systemError(parent.errorNumber(), "could not look at", path);
        mounted = onAnotherMount(parent->mountId, status->mountId);
    }
    if (mounted) return SystemError{EXDEV, path + " is on another file system"};
    return status;
}

class Remover {
  public:
    Remover(SafeRemoveStepHook hook, std::shared_ptr<const ProtectedLocations> locations,
            bool keepsSystemItems)
        : hook_(std::move(hook)),
          locations_(std::move(locations)),
          keepsSystemItems_(keepsSystemItems) {}

    // Removes `name` inside `parentFd` (logical path `path`) with all below it, when it is
    // still `scanned` (a path named by the user, with no scan behind it: null).
    RemovalResult run(int parentFd, const std::string& name, const std::string& path,
                      const ScanRecord* scanned, bool onlyEmpty,
                      const std::optional<FileStatus>& looked) {
        auto status = itemToChange(parentFd, name, path, scanned, looked);
        if (!status) {
            first_.error = status.error();
            return result();
        }
        mount_ = status->mountId;
        if (onlyEmpty && !status->isFolder()) {
            changed(path);
            return result();
        }
        if (status->isFolder() && (onlyEmpty || (scanned && scanned->contentsListed))) {
            int error = hook_ ? hook_(path) : 0;
            if (!error && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
            if (error == ENOTEMPTY || error == EEXIST) {
                first_.error = SystemError{ENOTEMPTY, path + " holds items added since the scan"};
            } else if (error == ENOENT) {
                gone(path);
            } else if (error) {
                fail(error, "could not remove", path);
            }
            return result();
        }
        if (!status->isFolder()) {
            if (removeAt(parentFd, name, path, 0, /*topLevel=*/true, status->links))
                first_.removedBytes += status->size;
            return result();
        }
        device_ = status->device;
        if (!push(parentFd, name, path, status->device, status->inode,
                  !keepsSystemItems_ || mayGoBelow(*status)))
            return result();
        walk();
        return result();
    }

  private:
    void fail(int error, const char* what, const std::string& path) {
        if (!first_.failed()) {
            first_.error = failureOf(error ? error : EIO, what, path);
            if (first_.error.number == EBUSY) first_.error.number = EXDEV;
        }
    }

    void changed(const std::string& path) {
        first_.error = SystemError{ESTALE, path + " changed since the scan"};
    }

    void refuse(const std::string& name) {
        if (first_.failed()) return;
        first_.error = SystemError{kBelongsToTheSystemError, belongsToTheSystemText(name)};
    }

    void refuseSystemItem(const std::string& name) {
        if (first_.failed()) return;
        first_.error =
            SystemError{kBelongsToTheSystemError, belongsToTheSystemOrAnotherUserText(name)};
    }

    // Whether what the system's accounts own may go below the folder.
    bool mayGoBelow(const FileStatus& folder) const {
        return locations_ && locations_->mayRemoveSystemItemsIn(folder);
    }

    // An entry of the open folder `f` that is a protected location.
    bool protectedEntry(const Frame& f, const std::string& name, const FileStatus& look) const {
        if (!locations_) return false;
        FileStatus folder;
        folder.device = f.dev;
        folder.inode = f.ino;
        folder.type = FileStatus::Type::folder;
        return locations_->mark(f.fd.get(), folder, name, look) ==
               ProtectedLocations::Mark::protect;
    }

    void gone(const std::string& path) { first_.error = SystemError{ENOENT, goneText(path)}; }

    RemovalResult result() const { return first_.result(); }

    // Whether a folder or file below lies on another mount or device than the item asked for.
    bool elsewhere(const FileStatus& look) const {
        return onAnotherMount(mount_, look.mountId) || (look.isFolder() && look.device != device_);
    }

    // unlinkat through the hook. A child that is already gone counts as removed; the item
    // asked for does not.
    bool removeAt(int dirfd, const std::string& name, const std::string& path, int flags,
                  bool topLevel, std::uint64_t links = 1) {
        int error = hook_ ? hook_(path) : 0;
        if (!error && flags && ::unlinkat(dirfd, name.c_str(), flags) != 0) error = errno;
        if (!error && !flags) error = unlinkNoting(dirfd, name, links).errorNumber();
        if (!error || (error == ENOENT && !topLevel)) return true;
        if (error == ENOENT)
            gone(path);
        else
            fail(error, "could not remove", path);
        return false;
    }

    // Opens the folder `name`, only while it is still the one looked at (device and inode) and
    // on the walk's mount.
    bool push(int parentFd, const std::string& name, const std::string& path, dev_t device,
              ino_t inode, bool systemItemsMayGo) {
        Frame f;
        f.name = name;
        f.path = path;
        f.systemItemsMayGo = systemItemsMayGo;
        auto opened = openFolderAt(parentFd, name);
        Result<void> listed = opened ? Result<void>() : Result<void>(opened.error());
        FileStatus look;
        if (opened) {
            f.fd = std::move(*opened);
            auto facts = lookAt(f.fd.get(), "");
            if (facts) look = *facts;
            listed = facts ? readEntries(f.fd.get(), &f.entries) : Result<void>(facts.error());
        }
        if (!listed) {
            const int error = listed.errorNumber();
            f.fd.reset();
            // A folder that vanished meanwhile is what we wanted (not the item asked for).
            if (error == ENOENT && !stack_.empty()) return false;
            if (error == ENOENT) {
                gone(path);
                return false;
            }
            fail(error, "could not open", path);
            if (!stack_.empty()) stack_.back().incomplete = true;
            return false;
        }
        // Another item put in its place meanwhile, or a mount laid over it: left alone.
        const int change = walkedFolderChange(f.fd.get(), device, inode, mount_);
        if (change != 0 || elsewhere(look)) {
            const bool mounted = change == EXDEV || (change == 0 && elsewhere(look));
            f.fd.reset();
            if (stack_.empty()) {
                if (mounted)
                    fail(EXDEV, "could not remove", path);
                else if (change == ESTALE)
                    changed(path);
                else
                    fail(change, "could not open", path);
            } else {
                fail(mounted ? EXDEV : change, "could not remove", path);
                stack_.back().incomplete = true;
            }
            return false;
        }
        f.dev = look.device;
        f.ino = look.inode;
        stack_.push_back(std::move(f));
        if (stack_.size() - closedBelow_ > kMaxOpenFolders) {
            stack_[closedBelow_].fd.reset();
            ++closedBelow_;
        }
        return true;
    }

    // The parent of the top frame open again, found through ".." and checked to be the folder
    // seen on the way down. False when the tree was moved meanwhile.
    bool reopenParent() {
        Frame& child = stack_.back();
        Frame& parent = stack_[stack_.size() - 2];
        UniqueFd fd(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto st = fd ? statOf(fd.get()) : Result<FileStatus>(SystemError{errno, {}});
        if (!st) {
            fail(st.errorNumber(), "could not go back to", parent.path);
            return false;
        }
        if (st->device != parent.dev || st->inode != parent.ino) {
            fail(ESTALE, "folder moved while removing", parent.path);
            return false;
        }
        parent.fd = std::move(fd);
        closedBelow_ = stack_.size() - 2;
        return true;
    }

    void walk() {
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (f.next < f.entries.size()) {
                const std::string name = f.entries[f.next++].name;
                const std::string path = f.path + "/" + name;
                auto looked = lookAt(f.fd.get(), name.c_str());
                if (!looked) {
                    if (looked.errorNumber() == ENOENT) continue;
                    fail(looked.errorNumber(), "could not look at", path);
                    f.incomplete = true;
                    continue;
                }
                const FileStatus& look = *looked;
                if (protectedEntry(f, name, look)) {
                    refuse(name);
                    f.incomplete = true;
                } else if (!f.systemItemsMayGo && systemAccountOwns(look.owner)) {
                    refuseSystemItem(name);
                    f.incomplete = true;
                } else if (elsewhere(look)) {
                    // A mount (another device, or a bind mount of this one): leave it and
                    // everything on it alone.
                    fail(EXDEV, "could not remove", path);
                    f.incomplete = true;
                } else if (look.isFolder()) {
                    const bool mayGo = f.systemItemsMayGo || mayGoBelow(look);
                    // `f` may dangle after this.
                    push(f.fd.get(), name, path, look.device, look.inode, mayGo);
                } else if (removeAt(f.fd.get(), name, path, 0, false, look.links)) {
                    first_.removedBytes += look.size;
                } else {
                    f.incomplete = true;
                }
                continue;
            }
            // The folder is empty (or kept what could not go): remove it from its parent.
            bool incomplete = f.incomplete;
            if (stack_.size() == 1) {
                const std::string name = f.name, path = f.path;
                stack_.pop_back();
                if (!incomplete) removeAt(topParent_, name, path, AT_REMOVEDIR, true);
                return;
            }
            if (stack_.size() - 2 < closedBelow_ && !reopenParent()) {
                // Without a checked way back nothing above can be touched safely.
                return;
            }
            Frame done = std::move(stack_.back());
            stack_.pop_back();
            done.fd.reset();
            Frame& parent = stack_.back();
            if (incomplete || !removeAt(parent.fd.get(), done.name, done.path, AT_REMOVEDIR, false))
                parent.incomplete = true;
        }
    }

  public:
    int topParent_ = -1;

  private:
    SafeRemoveStepHook hook_;
    std::shared_ptr<const ProtectedLocations> locations_;
    bool keepsSystemItems_ = false;  // the item lies where the system's accounts' items stay
    dev_t device_ = 0;         // of the item asked for
    std::uint64_t mount_ = 0;  // of the folder it is in, and so of everything removed
    std::vector<Frame> stack_;
    size_t closedBelow_ = 0;  // frames below this index have given up their descriptor
    Outcome first_;
};

}  // namespace

RemovalLedger::Scope::Scope(RemovalLedger& ledger) : previous_(tCurrentLedger) {
    tCurrentLedger = &ledger;
}

RemovalLedger::Scope::~Scope() {
    tCurrentLedger = previous_;
}

RemovalLedger* RemovalLedger::current() {
    return tCurrentLedger;
}

void RemovalLedger::noteUnlinked(std::uint64_t device, std::uint64_t inode,
                                 std::int64_t changedNanos) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_[{device, inode}] = changedNanos;
}

ScanRecord RemovalLedger::asLeft(const ScanRecord& scanned) const {
    ScanRecord left = scanned;
    if (!scanned.recorded || scanned.type == FileStatus::Type::folder) return left;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = changed_.find({scanned.device, scanned.inode});
    if (it != changed_.end()) left.changedNanos = it->second;
    return left;
}

bool RemovalLedger::stillScanned(const ScanRecord& scanned, const ScanRecord& now) const {
    return platform::stillScanned(scanned, now) || platform::stillScanned(asLeft(scanned), now);
}

void setSafeRemoveStepHook(SafeRemoveStepHook hook) {
    hookStorage().set(std::move(hook));
}

namespace {

RemovalResult removeChecked(const std::string& logicalPath, const ScanRecord* scanned,
                            ProtectionScope scope, bool onlyEmpty) {
    std::shared_ptr<const ProtectedLocations> locations;
    bool keepsSystemItems = false;
    std::optional<FileStatus> looked;
    auto parent = openParentToChange(logicalPath, LeafMatch::exact, scope, &locations,
                                     &keepsSystemItems, &looked);
    if (!parent) {
        if (isBelongsToTheSystem(parent.error())) return RemovalError(parent.error());
        return RemovalError(
            systemError(parent.errorNumber(), "could not open the folder of", logicalPath));
    }
    guardMutationAt(parent->folder.get(), parent->leaf);
    std::string path = logicalPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Remover remover(currentHook(), std::move(locations), keepsSystemItems);
    remover.topParent_ = parent->folder.get();
    return remover.run(parent->folder.get(), parent->leaf, path, scanned, onlyEmpty, looked);
}

}  // namespace

RemovalResult safeRemoveItem(const std::string& logicalPath) {
    return removeChecked(logicalPath, nullptr, ProtectionScope::everything, false);
}

RemovalResult safeRemoveOwnItem(const std::string& logicalPath) {
    return removeChecked(logicalPath, nullptr, ProtectionScope::systemOnly, false);
}

namespace {

RemovalResult noRecord(const std::string& logicalPath) {
    return RemovalError(SystemError{ESTALE, logicalPath + " has no record of the scan"});
}

}  // namespace

RemovalResult removeScannedItem(const std::string& logicalPath, const ScanRecord& scanned) {
    if (!scanned.recorded) return noRecord(logicalPath);
    return removeChecked(logicalPath, &scanned, ProtectionScope::everything, false);
}

RemovalResult removeEmptiedFolder(const std::string& logicalPath, const ScanRecord& scanned) {
    if (!scanned.recorded) return noRecord(logicalPath);
    return removeChecked(logicalPath, &scanned, ProtectionScope::everything, true);
}

namespace {

// Appends what lies below the open folder `fd` (entries named below `prefix`, "" or ending in
// "/"). The prefix grows and shrinks in place: a deep tree costs one buffer, not a copy of it
// per level, and each name listed takes only its own length.
Result<void> listBelow(int fd, std::uint64_t mount, std::string& prefix, FolderListing* listing) {
    PLATFORM_TRY(names, listFolder(fd));
    std::sort(names->begin(), names->end());
    const size_t base = prefix.size();
    for (const std::string& name : *names) {
        auto status = statAt(fd, name);
        if (!status) {
            if (status.errorNumber() == ENOENT) continue;
            return status.error();
        }
        if (status->mountRoot || onAnotherMount(mount, status->mountId))
            return systemError(EXDEV, prefix + name + " is on another file system");
        std::string entry;
        entry.reserve(base + name.size());
        entry.append(prefix).append(name);
        listing->push_back({std::move(entry), scanRecordOf(*status)});
        if (!status->isFolder()) continue;
        PLATFORM_TRY(below, openFolderAt(fd, name));
        prefix.append(name).push_back('/');
        auto r = listBelow(below->get(), mount, prefix, listing);
        prefix.resize(base);
        if (!r) return r;
    }
    return {};
}

}  // namespace

Result<FolderListing> listFolderTree(const std::string& logicalPath) {
    PLATFORM_TRY(folder, openFolderNoFollow(logicalPath, LeafMatch::exact));
    PLATFORM_TRY(status, statOf(folder->get()));
    FolderListing listing;
    std::string prefix;
    PLATFORM_TRY_OK(listBelow(folder->get(), status->mountId, prefix, &listing));
    return listing;
}

bool stillListed(const FolderListing& scanned, const FolderListing& now) {
    if (scanned.size() != now.size()) return false;
    for (size_t i = 0; i < scanned.size(); ++i)
        if (scanned[i].name != now[i].name || !stillScanned(scanned[i].record, now[i].record))
            return false;
    return true;
}

RemovalResult removeListedFolder(const std::string& logicalPath, const ScanRecord& scanned,
                                 const FolderListing& listing) {
    std::string path = logicalPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Outcome r;
    auto now = listFolderTree(path);
    auto self = scanRecordAt(path);
    if (!now || !self) {
        const int error = !self ? self.errorNumber() : now.errorNumber();
        r.error = error == ENOENT ? SystemError{ENOENT, goneText(path)}
                                  : failureOf(error, "could not look at", path);
        return r.result();
    }
    if (!stillScanned(scanned, *self) || !stillListed(listing, *now)) {
        r.error = SystemError{ESTALE, path + " changed since the scan"};
        return r.result();
    }
    // Deepest first: a folder's entries come after it in the listing.
    for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
        const std::string item = path + "/" + it->name;
        RemovalResult one = it->record.type == FileStatus::Type::folder
                                ? removeEmptiedFolder(item, it->record)
                                : removeScannedItem(item, it->record);
        r.removedBytes += removedBytesOf(one);
        if (!one && !r.failed()) r.error = one.error();
    }
    RemovalResult top = removeEmptiedFolder(path, scanned);
    if (!top && !r.failed()) r.error = top.error();
    return r.result();
}

namespace {

constexpr const char* kListedNameKey = "Name";

}  // namespace

PlistValue folderListingToPlist(const FolderListing& listing) {
    PlistArray entries;
    entries.reserve(listing.size());
    for (const ListedEntry& e : listing) {
        PlistDict d;
        d.set(kListedNameKey, PlistValue(e.name));
        d.set(kScanRecordKey, PlistValue(scanRecordToPlist(e.record)));
        entries.push_back(PlistValue(std::move(d)));
    }
    return PlistValue(std::move(entries));
}

std::optional<FolderListing> folderListingFromPlist(const PlistValue& value) {
    const PlistArray* entries = value.asArray();
    if (!entries) return std::nullopt;
    FolderListing listing;
    listing.reserve(entries->size());
    for (const PlistValue& v : *entries) {
        const PlistDict* d = v.asDict();
        const PlistValue* name = d ? d->find(kListedNameKey) : nullptr;
        const PlistValue* record = d ? d->find(kScanRecordKey) : nullptr;
        if (!name || !name->asString() || !isPlainRelativePath(*name->asString()) || !record)
            return std::nullopt;
        auto r = scanRecordFromPlist(*record);
        if (!r) return std::nullopt;
        listing.push_back({*name->asString(), *r});
    }
    return listing;
}

Result<ParentFolder> openMoveSource(const std::string& logicalPath, const ScanRecord* scanned) {
    std::string path = logicalPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (scanned && !scanned->recorded) return SystemError{ESTALE, path + " has no record of the scan"};
    PLATFORM_TRY(parent, openParentToCarry(path, LeafMatch::exact));
    PLATFORM_TRY(item, itemToChange(parent->folder.get(), parent->leaf, path, scanned));
    return parent;
}

}  // namespace platform
