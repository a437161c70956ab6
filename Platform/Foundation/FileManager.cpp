#include "Platform/Foundation/FileManager.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "Platform/Base/Guarded.h"
#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/DeepPath.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountInfo.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/System/UserIdentity.h"

namespace platform {
namespace {

std::string lastComponentOf(const std::string& path) {
    return std::string(lastComponent(path));
}

bool fail(Error* error, int err, const std::string& path, const char* what) {
    if (error) *error = Error::posix(err, "“" + lastComponentOf(path) + "” " + what);
    errno = err;
    return false;
}

// Whether a logical path can name anything: not "", and no NUL (which the C calls would cut).
bool namesAPath(const std::string& logical) {
    return !logical.empty() && logical.find('\0') == std::string::npos;
}

// Logical path -> host path; refuses what names no path.
bool mapPath(const std::string& logical, std::string& host) {
    if (!namesAPath(logical)) return false;
    host = toHostPath(logical);
    return !host.empty();
}

bool isLogicalRoot(const std::string& logical) {
    return logical.front() == '/' ? normalizePath(logical) == "/"
                                  : normalizePath("/" + logical) == "/";
}

// A host path split into its folder and its last name; trailing "/" dropped so that the
// name itself (a link, say) is acted on.
bool splitHost(const std::string& host, std::string& parent, std::string& name) {
    parent = parentFolder(host);
    name = lastComponent(host);
    return !parent.empty() && !name.empty() && name != "." && name != "..";
}

int openFolder(const std::string& host) {
    return openHost(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symbolicLink;
    if (S_ISCHR(mode)) return FileType::characterSpecial;
    if (S_ISBLK(mode)) return FileType::blockSpecial;
    if (S_ISSOCK(mode)) return FileType::socket;
    if (S_ISFIFO(mode)) return FileType::fifo;
    return FileType::unknown;
}

std::optional<std::string> lookUpGroupName(gid_t gid) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct group gr;
    struct group* result = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
    return std::string(result->gr_name);
}

// Read for every item a scan takes: cached for a few seconds instead of re-reading the group
// database each time.
std::optional<std::string> groupName(gid_t gid) {
    using Clock = std::chrono::steady_clock;
    static std::mutex m;  // guards filled and names
    static Clock::time_point filled;
    static auto* names = new std::unordered_map<gid_t, std::optional<std::string>>();
    {
        std::lock_guard<std::mutex> lock(m);
        if (Clock::now() - filled > std::chrono::seconds(5)) {
            names->clear();
            filled = Clock::now();
        }
        auto it = names->find(gid);
        if (it != names->end()) return it->second;
    }
    auto name = lookUpGroupName(gid);
    std::lock_guard<std::mutex> lock(m);
    (*names)[gid] = name;
    return name;
}

// --- copying ---------------------------------------------------------------------------

struct CopyState {
    dev_t topDevice = 0;
    ino_t topInode = 0;
    bool haveTop = false;  // the top copy exists and is ours to take away on failure
};

Result<void> copyContents(int in, int out, const char* name) {
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError(errno, "cannot read", name);
        }
        if (n == 0) return {};
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return systemError(errno, "cannot write", name);
            }
            off += w;
        }
    }
}

// One item copied from sname in sdir to dname in ddir, a folder with everything in it; the
// error names the source item (or the copy, for what failed on it).
Result<void> copyAt(int sdir, const char* sname, int ddir, const char* dname, CopyState& cs) {
    struct stat st;
    if (::fstatat(sdir, sname, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno, "cannot look at", sname);
    const mode_t perms = st.st_mode & 07777;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = ::readlinkat(sdir, sname, target.data(), target.size() - 1);
        if (n < 0) return systemError(errno, "cannot read the link", sname);
        target[static_cast<size_t>(n)] = 0;
        if (::symlinkat(target.data(), ddir, dname) != 0)
            return systemError(errno, "cannot make the link", dname);
        cs.haveTop = true;
        ::utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW);
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        // What opens may no longer be the file looked at: a FIFO put there must not block.
        UniqueFd in(
            ::openat(sdir, sname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!in.valid()) return systemError(errno, "cannot open", sname);
        struct stat opened;
        if (::fstat(in.get(), &opened) != 0) return systemError(errno, "cannot look at", sname);
        if (!S_ISREG(opened.st_mode)) return systemError(ENOTSUP, "cannot copy", sname);
        UniqueFd out(
            ::openat(ddir, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return systemError(errno, "cannot create", dname);
        cs.haveTop = true;
        PLATFORM_TRY_OK(copyContents(in.get(), out.get(), sname));
        if (::fchmod(out.get(), perms) != 0)
            return systemError(errno, "cannot give its permissions to", dname);
        ::futimens(out.get(), times);
        return {};
    }
    if (S_ISFIFO(st.st_mode)) {
        if (::mkfifoat(ddir, dname, perms) != 0) return systemError(errno, "cannot make", dname);
        cs.haveTop = true;
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return systemError(ENOTSUP, "cannot copy", sname);

    UniqueFd src(::openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.valid()) return systemError(errno, "cannot open the folder", sname);
    if (::mkdirat(ddir, dname, 0700) != 0)
        return systemError(errno, "cannot make the folder", dname);
    const bool top = !cs.haveTop;
    cs.haveTop = true;
    UniqueFd dst(::openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst.valid()) return systemError(errno, "cannot open the folder", dname);
    if (top) {
        struct stat made;
        if (::fstat(dst.get(), &made) != 0) return systemError(errno, "cannot look at", dname);
        cs.topDevice = made.st_dev;
        cs.topInode = made.st_ino;
    }
    PLATFORM_TRY(names, DirectoryEnumerator::readNames(src.get()));
    for (const auto& n : *names) {
        struct stat child;
        // A copy made inside its own source must not be copied into itself.
        if (::fstatat(src.get(), n.c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0 &&
            child.st_ino == cs.topInode && child.st_dev == cs.topDevice)
            continue;
        PLATFORM_TRY_OK(copyAt(src.get(), n.c_str(), dst.get(), n.c_str(), cs));
    }
    if (::fchmod(dst.get(), perms) != 0)
        return systemError(errno, "cannot give its permissions to", dname);
    ::futimens(dst.get(), times);
    return {};
}

// --- mount list ------------------------------------------------------------------------

Guarded<std::optional<std::vector<URL>>>& overrideStorage() {
    static Guarded<std::optional<std::vector<URL>>> v;
    return v;
}

}  // namespace

std::shared_ptr<FileManager> FileManager::defaultManager() {
    static const std::shared_ptr<FileManager> manager = std::make_shared<FileManager>();
    return manager;
}

bool FileManager::fileExists(const std::string& path) {
    return fileExists(path, nullptr);
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) {
    std::string host;
    if (!mapPath(path, host)) return false;
    struct stat st;
    if (!statHost(host, &st, true)) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::isReadableFile(const std::string& path) {
    std::string host;
    return mapPath(path, host) && accessHost(host, R_OK);
}

bool FileManager::isWritableFile(const std::string& path) {
    std::string host;
    return mapPath(path, host) && accessHost(host, W_OK);
}

bool FileManager::isExecutableFile(const std::string& path) {
    std::string host;
    return mapPath(path, host) && accessHost(host, X_OK);
}

bool FileManager::isDeletableFile(const std::string& path) {
    std::string host, parent, name;
    if (!mapPath(path, host) || isLogicalRoot(path) || !splitHost(host, parent, name)) return false;
    struct stat item, folder;
    std::string itemHost = joinedPath(parent, name);
    if (!statHost(itemHost, &item, false) || !statHost(parent, &folder, true)) return false;
    if (!S_ISDIR(folder.st_mode)) return false;
    const FolderFacts facts{folder.st_uid, folder.st_gid,
                            static_cast<std::uint32_t>(folder.st_mode)};
    return FolderRemovalRight(loginAccount(), facts)(item.st_uid);
}

bool FileManager::isDeletableListedItem(const URL& /*item*/, const FolderRemovalRight& folder,
                                        uid_t owner) {
    return folder(owner);
}

RemovalFacts FileManager::removalFacts(const std::string& path,
                                       std::optional<FileAttributes>* attributes) {
    RemovalFacts facts;
    Error error;
    auto read = attributesOfItem(path, &error);
    if (attributes) *attributes = read;
    if (!read) {
        facts.unreadable = error.localizedDescription;
        return facts;
    }
    facts.owner = read->ownerAccountID;
    facts.folderLetsLogin = isDeletableFile(path);
    return facts;
}

std::optional<FileAttributes> FileManager::attributesOfItem(const std::string& path, Error* error) {
    std::string host;
    if (!mapPath(path, host)) {
        fail(error, ENOENT, path, "couldn’t be read");
        return std::nullopt;
    }
    auto facts = lstatHost(host);
    if (!facts) {
        fail(error, facts.errorNumber(), path, "couldn’t be read");
        return std::nullopt;
    }
    FileAttributes a;
    a.type = typeOf(facts->mode);
    a.size = facts->size;
    a.ownerAccountID = facts->owner;
    a.ownerAccountName = accountName(facts->owner);
    a.groupOwnerAccountID = facts->group;
    a.groupOwnerAccountName = groupName(facts->group);
    a.posixPermissions = facts->permissions();
    a.modificationDate = dateOf(facts->modified);
    if (facts->hasBirthTime) a.creationDate = dateOf(facts->born);
    a.systemNumber = static_cast<Int64>(facts->device);
    a.systemFileNumber = static_cast<Int64>(facts->inode);
    a.referenceCount = static_cast<Int64>(facts->links);
    return a;
}

namespace {

// The one conversion of a checked removal's or move's failure into an Error: a protected
// location with the walk's own text, the reasons the walk gives of its own as
// "“name” <reason>", anything else as the system call's.
bool failChecked(Error* error, const SystemError& failure, const std::string& path,
                 const ScanRecord* scanned, const char* what) {
    const int err = failure.number;
    if (isBelongsToTheSystem(failure)) {
        if (error) *error = Error{"NSPOSIXErrorDomain", err, failure.text};
        errno = err;
        return false;
    }
    const char* reason = nullptr;
    if (err == ESTALE && scanned)
        reason = scanned->recorded ? "changed since the scan" : "has no record of the scan";
    if (err == ENOENT) reason = "is gone";
    if (err == EXDEV) reason = "is on another file system";
    if (err == ENOTEMPTY) reason = "holds items added since the scan";
    if (reason) {
        if (error)
            *error = Error{"NSPOSIXErrorDomain", err, "“" + lastComponentOf(path) + "” " + reason};
        errno = err;
        return false;
    }
    return fail(error, err, path, what);
}

// A scanned item only while it is still `scanned` (a folder listed as one item: while it holds
// `listing`); a path named by the user (null) as it is; the product's own work file (ownItem)
// past the product's own protected items.
bool removeWalking(const std::string& path, const ScanRecord* scanned, Error* error,
                   Int64* removedBytes = nullptr, bool ownItem = false,
                   const FolderListing* listing = nullptr) {
    const char* what = "couldn’t be removed";
    // What mapPath refuses, without its look at the host path: the walk below looks itself.
    if (!namesAPath(path)) return fail(error, ENOENT, path, what);
    if (isLogicalRoot(path)) return fail(error, EPERM, path, what);
    auto removed = ownItem              ? safeRemoveOwnItem(path)
                   : scanned && listing ? removeListedFolder(path, *scanned, *listing)
                   : scanned            ? removeScannedItem(path, *scanned)
                                        : safeRemoveItem(path);
    if (removedBytes) *removedBytes = removedBytesOf(removed);
    if (removed) return true;
    return failChecked(error, removed.error(), path, scanned, what);
}

}  // namespace

bool FileManager::removeItem(const std::string& path, Error* error) {
    return removeWalking(path, nullptr, error);
}

bool FileManager::removeOwnItem(const std::string& path, Error* error) {
    return removeWalking(path, nullptr, error, nullptr, /*ownItem=*/true);
}

bool FileManager::removeItem(const URL& url, Error* error) {
    if (!url.isFileURL())
        return fail(error, EINVAL, std::string(url.absoluteString()), "couldn’t be removed");
    return removeItem(url.path(), error);
}

bool FileManager::removeItem(const std::string& path, const ScanRecord& scanned, Error* error,
                             Int64* removedBytes) {
    if (removedBytes) *removedBytes = 0;
    return removeWalking(path, &scanned, error, removedBytes);
}

bool FileManager::removeListedFolder(const URL& url, const ScanRecord& scanned,
                                     const FolderListing& listing, Error* error,
                                     Int64* removedBytes) {
    if (removedBytes) *removedBytes = 0;
    if (!url.isFileURL())
        return fail(error, EINVAL, std::string(url.absoluteString()), "couldn’t be removed");
    return removeWalking(url.path(), &scanned, error, removedBytes, false, &listing);
}

bool FileManager::removeItem(const URL& url, const ScanRecord& scanned, Error* error,
                             Int64* removedBytes) {
    if (removedBytes) *removedBytes = 0;
    if (!url.isFileURL())
        return fail(error, EINVAL, std::string(url.absoluteString()), "couldn’t be removed");
    return removeItem(url.path(), scanned, error, removedBytes);
}

bool FileManager::copyItem(const std::string& src, const std::string& dst, Error* error) {
    const char* what = "couldn’t be copied";
    std::string srcHost, dstHost, sParent, sName, dParent, dName;
    if (!mapPath(src, srcHost) || !splitHost(srcHost, sParent, sName))
        return fail(error, ENOENT, src, what);
    if (!mapPath(dst, dstHost) || isLogicalRoot(dst) || !splitHost(dstHost, dParent, dName))
        return fail(error, EINVAL, src, what);
    guardMutation(dstHost);
    UniqueFd sdir(openFolder(sParent));
    if (!sdir.valid()) return fail(error, errno, src, what);
    UniqueFd ddir(openFolder(dParent));
    if (!ddir.valid()) return fail(error, errno, src, what);
    struct stat st;
    if (::fstatat(sdir.get(), sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(error, errno, src, what);
    if (::fstatat(ddir.get(), dName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(error, EEXIST, src, what);
    CopyState cs;
    if (auto copied = copyAt(sdir.get(), sName.c_str(), ddir.get(), dName.c_str(), cs); !copied) {
        // Only the copy this call made, through the one checked walk.
        if (auto made = cs.haveTop ? statAt(ddir.get(), dName) : SystemError{};
            made &&
            (!made->isFolder() || (made->device == cs.topDevice && made->inode == cs.topInode)))
            (void)removeScannedItem(dst, scanRecordOf(*made));
        return fail(error, copied.errorNumber(), src, what);
    }
    return true;
}

bool FileManager::copyItem(const URL& src, const URL& dst, Error* error) {
    if (!src.isFileURL() || !dst.isFileURL())
        return fail(error, EINVAL, std::string(src.absoluteString()), "couldn’t be copied");
    return copyItem(src.path(), dst.path(), error);
}

namespace {

// The rename of a move; across volumes a copy, then the source (a scanned item only while it is
// still that one), through the manager's own copy and removal.
bool renameOrCopy(FileManager& files, int fromDir, const std::string& fromName, int toDir,
                  const std::string& toName, const std::string& src, const std::string& dst,
                  const ScanRecord* scanned, Error* error) {
    auto renamed = renameNoReplaceAt(fromDir, fromName, toDir, toName);
    if (renamed) return true;
    int err = renamed.errorNumber();
    if (err != EXDEV) return fail(error, err, src, "couldn’t be moved");
    Error copyError;
    if (!files.copyItem(src, dst, &copyError)) {
        if (error) *error = copyError;
        return false;
    }
    Error removeError;
    if (!(scanned ? files.removeItem(src, *scanned, &removeError)
                  : files.removeItem(src, &removeError))) {
        // Both copies are there now; say so rather than claim a move.
        return fail(error, removeError.code, src, "was copied but couldn’t be moved");
    }
    return true;
}

}  // namespace

bool FileManager::moveItem(const std::string& src, const std::string& dst, Error* error) {
    const char* what = "couldn’t be moved";
    std::string srcHost, dstHost, sParent, sName, dParent, dName;
    if (!mapPath(src, srcHost) || isLogicalRoot(src) || !splitHost(srcHost, sParent, sName))
        return fail(error, ENOENT, src, what);
    if (!mapPath(dst, dstHost) || isLogicalRoot(dst) || !splitHost(dstHost, dParent, dName))
        return fail(error, EINVAL, src, what);
    guardMutation(srcHost);
    guardMutation(dstHost);
    if (auto refused = refuseCarried(src, ProtectionScope::everything, LeafMatch::folded); !refused)
        return failChecked(error, refused.error(), src, nullptr, what);
    UniqueFd sdir(openFolder(sParent));
    if (!sdir.valid()) return fail(error, errno, src, what);
    UniqueFd ddir(openFolder(dParent));
    if (!ddir.valid()) return fail(error, errno, src, what);
    struct stat st;
    if (::fstatat(sdir.get(), sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(error, errno, src, what);
    return renameOrCopy(*this, sdir.get(), sName, ddir.get(), dName, src, dst, nullptr, error);
}

bool FileManager::moveItem(const std::string& src, const std::string& dst,
                           const ScanRecord& scanned, Error* error) {
    const char* what = "couldn’t be moved";
    std::string srcHost, dstHost, dParent, dName;
    if (!mapPath(src, srcHost) || isLogicalRoot(src)) return fail(error, ENOENT, src, what);
    if (!mapPath(dst, dstHost) || isLogicalRoot(dst) || !splitHost(dstHost, dParent, dName))
        return fail(error, EINVAL, src, what);
    guardMutation(srcHost);
    guardMutation(dstHost);
    auto from = openMoveSource(src, &scanned);
    if (!from)
        return failChecked(error, from.error(), src, &scanned, what);
    UniqueFd ddir(openFolder(dParent));
    if (!ddir.valid()) return fail(error, errno, src, what);
    return renameOrCopy(*this, from->folder.get(), from->leaf, ddir.get(), dName, src, dst,
                        &scanned, error);
}

bool FileManager::moveItem(const URL& src, const URL& dst, Error* error) {
    if (!src.isFileURL() || !dst.isFileURL())
        return fail(error, EINVAL, std::string(src.absoluteString()), "couldn’t be moved");
    return moveItem(src.path(), dst.path(), error);
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediateDirectories,
                                  Error* error, std::optional<mode_t> mode) {
    const char* what = "couldn’t be created";
    std::string host;
    if (!mapPath(path, host)) return fail(error, ENOENT, path, what);
    guardMutation(host);
    auto makeOne = [&](const std::string& h) -> Result<void> {
        if (::mkdir(h.c_str(), 0777) != 0) return systemError(errno, "cannot make the folder", h);
        if (mode) {
            UniqueFd fd(::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid() || ::fchmod(fd.get(), *mode) != 0)
                return systemError(errno, "cannot give its permissions to", h);
        }
        return {};
    };
    if (!withIntermediateDirectories) {
        std::string h = host;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        if (auto made = makeOne(h); !made) return fail(error, made.errorNumber(), path, what);
        return true;
    }
    std::string logical = normalizePath(path.front() == '/' ? path : "/" + path);
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = logical.find('/', pos + 1);
        std::string prefix = logical.substr(0, pos);
        std::string h = toHostPath(prefix);
        struct stat st;
        if (::stat(h.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(error, ENOTDIR, path, what);
            continue;
        }
        if (auto made = makeOne(h); !made) {
            // Made by someone else in the meantime is as good.
            const int err = made.errorNumber();
            if (err == EEXIST && ::stat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(error, err, path, what);
        }
    }
    return true;
}

bool FileManager::createDirectory(const URL& url, bool withIntermediateDirectories, Error* error,
                                  std::optional<mode_t> mode) {
    if (!url.isFileURL())
        return fail(error, EINVAL, std::string(url.absoluteString()), "couldn’t be created");
    return createDirectory(url.path(), withIntermediateDirectories, error, mode);
}

bool FileManager::createFile(const std::string& path, std::optional<std::string> contents,
                             std::optional<mode_t> mode) {
    std::string host, parent, name;
    if (!mapPath(path, host) || host.back() == '/' || !splitHost(host, parent, name)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd dir(openFolder(parent));
    if (!dir.valid()) return false;
    ReplaceOptions options;
    options.mode = mode;
    auto replaced = replaceFileAt(dir.get(), name, contents ? *contents : std::string(), options);
    if (!replaced) errno = replaced.errorNumber();
    return replaced.ok();
}

std::vector<std::string> FileManager::contentsOfDirectory(const std::string& path, Error* error) {
    std::vector<std::string> names;
    std::string host;
    if (!mapPath(path, host)) {
        fail(error, ENOENT, path, "couldn’t be read");
        return names;
    }
    UniqueFd dir(openFolder(host));
    if (!dir.valid()) {
        fail(error, errno, path, "couldn’t be read");
        return names;
    }
    auto listed = DirectoryEnumerator::readNames(dir.get());
    if (!listed) {
        fail(error, listed.errorNumber(), path, "couldn’t be read");
        return names;
    }
    return std::move(*listed);
}

std::optional<std::string> FileManager::contents(const std::string& path) {
    std::string host;
    if (!mapPath(path, host)) return std::nullopt;
    // Never waits on a FIFO or a terminal, and reads only a file's bytes: a device would give
    // them without end.
    UniqueFd in(openHost(host, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in.valid()) return std::nullopt;
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> FileManager::destinationOfSymbolicLink(const std::string& path,
                                                                  Error* error) {
    std::string host;
    if (!mapPath(path, host)) {
        fail(error, ENOENT, path, "couldn’t be read");
        return std::nullopt;
    }
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    const PathAnchor anchor(host);
    if (!anchor.ok()) {
        fail(error, anchor.error(), path, "couldn’t be read");
        return std::nullopt;
    }
    std::vector<char> buf(4096);
    while (true) {
        ssize_t n = ::readlinkat(anchor.fd(), anchor.name(), buf.data(), buf.size());
        if (n < 0) {
            fail(error, errno, path, "couldn’t be read");
            return std::nullopt;
        }
        if (static_cast<size_t>(n) < buf.size()) {
            std::string target(buf.data(), static_cast<size_t>(n));
            if (!target.empty() && target.front() == '/') {
                if (auto logical = toLogicalPath(target)) return *logical;
            }
            return target;
        }
        buf.resize(buf.size() * 2);
    }
}

bool FileManager::createSymbolicLink(const std::string& path, const std::string& destination,
                                     Error* error) {
    const char* what = "couldn’t be created";
    std::string host;
    if (!mapPath(path, host)) return fail(error, ENOENT, path, what);
    if (destination.empty() || destination.find('\0') != std::string::npos)
        return fail(error, EINVAL, path, what);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    guardMutation(host);
    std::string target = destination.front() == '/' ? toHostPath(destination) : destination;
    if (::symlink(target.c_str(), host.c_str()) != 0) return fail(error, errno, path, what);
    return true;
}

std::shared_ptr<DirectoryEnumerator> FileManager::enumerator(
    const URL& url, const std::vector<URLResourceKey>& keys, NSDirectoryEnumerationOptions options,
    DirectoryEnumerationErrorHandler errorHandler) {
    return DirectoryEnumerator::open(url, keys, options, std::move(errorHandler)).valueOr(nullptr);
}

std::shared_ptr<DirectoryEnumerator> FileManager::enumeratorInside(
    const std::shared_ptr<const FolderHandle>& folder, const URL& url,
    const std::vector<URLResourceKey>& keys, NSDirectoryEnumerationOptions options,
    std::optional<DirectoryEnumerator::Listed> listed) {
    return DirectoryEnumerator::openInside(folder, url, keys, options, {}, listed);
}

std::vector<URL> FileManager::mountedVolumeURLs() {
    if (auto volumes = overrideStorage().get()) return *volumes;
    std::vector<URL> out;
    auto text = contents("/proc/self/mountinfo");
    if (!text) return out;
    std::vector<std::string> seen;
    for (const auto& volume : parseMountInfo(*text)) {
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == volume.mountPoint;
        if (dup) continue;
        seen.push_back(volume.mountPoint);
        out.push_back(URL::fileURLWithPath(volume.mountPoint, true));
    }
    return out;
}

void FileManager::setMountedVolumesOverride(std::optional<std::vector<URL>> volumes) {
    overrideStorage().set(std::move(volumes));
}

}  // namespace platform
