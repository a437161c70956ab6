/*
 * Opens, looks at, makes, renames and replaces items relative to open folder descriptors.
 * Functions that take a path walk it one component at a time and pass the last folder's descriptor
 * and the leaf name to their counterparts ending in At, which make the system calls. Renaming,
 * replacing, and making or removing folders call guardMutationAt before they change anything.
 * Process-wide state is small: a flag that statx is missing, a test switch for renames, and a
 * counter for temporary names.
 */
#include "Platform/FileSystem/NoFollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"

namespace platform {

FileStatus::Type FileStatus::typeOf(std::uint32_t mode) {
    if (S_ISREG(mode)) return Type::regular;
    if (S_ISDIR(mode)) return Type::folder;
    if (S_ISLNK(mode)) return Type::link;
    return Type::other;
}

namespace {

// Holds a name to one entry of its folder; with a slash or ".." in it, a call relative to the
// folder's descriptor would reach something elsewhere.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The components of an absolute path; false for a relative path, for ".", ".." or empty
// components (trailing slashes are allowed), and for a NUL, which the system calls would take
// for the end of the name.
bool splitComponents(std::string_view path, std::vector<std::string>* parts) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return false;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "/a/b/", trimmed to "/a/b", i = 1 finds "a", i = 3 finds "b", and i = 5 ends the loop.
    // "/" gives true with no parts, so a caller that needs an item must test for that itself.
    size_t i = 1;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        parts->emplace_back(part);
        i = j + 1;
    }
    return true;
}

std::string openFailureText(const std::string& path, int error) {
    return "cannot open \"" + path +
           "\": " + (error == ELOOP ? "it is a symbolic link" : std::strerror(error));
}

// A link only root can have placed: owned by root, in a folder of root's nobody else may write.
bool rootLink(int dirFd, const std::string& name) {
    struct stat link, dir;
    if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(link.st_mode) || link.st_uid != 0) return false;
    if (::fstat(dirFd, &dir) != 0) return false;
    // Write permission for group or others rules the folder out even with the sticky bit: mode
    // 0755 passes, 01777 does not.
    return dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    unsigned random = 0;
    // GRND_NONBLOCK keeps early startup from waiting for entropy. With 0 instead, names still
    // differ by process id and counter, and the O_EXCL in replaceFileAt catches a clash.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.%08x", static_cast<int>(::getpid()),
                  counter.fetch_add(1), random);
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wstringop-overflow) on
    // "." + std::string&&, which it inlines as an insert at the front.
    std::string temporary(1, '.');
    // Cut at 200 bytes so that the dot, the name and the suffix together stay below the usual
    // limit of 255 bytes for a name. For "a.txt", process 12, count 0 and random 0 the result is
    // ".a.txt.12.0.00000000".
    temporary.append(name, 0, 200);
    temporary += suffix;
    return temporary;
}

// Set only through the test hook. A real refusal of the flag is not remembered, because it depends
// on the file system of the folders at hand.
std::atomic<bool> noReplaceUnsupported{false};

}  // namespace

std::string hostPathOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the length has to come from its return value.
    return std::string(buf, static_cast<size_t>(n));
}

void guardMutationAt(int dirFd, std::string_view name) {
#ifdef PLATFORM_ROOT_GUARD
    if (!hasFileSystemRoot()) return;
    // A folder too deep for its path to be read back is placed by the nearest folder above it
    // whose path can be: what lies below a folder in the root is in the root. A folder whose
    // path is unknown cannot be placed: the guard then refuses the bare name.
    std::string dir = hostPathOf(dirFd);
    for (UniqueFd up; dir.empty();) {
        const int from = up ? up.get() : dirFd;
        // Climbs one folder a round, starting from dirFd while up is still empty. O_PATH is enough
        // for a base of further calls and needs no read permission on the folder.
        UniqueFd next(::openat(from, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat was, is;
        if (!next || ::fstat(from, &was) != 0 || ::fstat(next.get(), &is) != 0 ||
            (was.st_dev == is.st_dev && was.st_ino == is.st_ino))  // "/" has no way up
            break;
        up = std::move(next);
        dir = hostPathOf(up.get());
    }
    guardMutation(joinedPath(dir, name));
#else
    (void)dirFd;
    (void)name;
#endif
}

Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        // O_NOFOLLOW covers only the last component, so name should be a single one. Combined with
        // O_PATH it does not fail on a link but opens the link itself; a caller passing O_PATH has
        // to look at the type afterwards, as walkNoFollow does.
        fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno, "cannot open", name);
    return UniqueFd(fd);
}

Result<UniqueFd> openFolderAt(int dirFd, const std::string& name) {
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // O_PATH needs no read permission, so a folder that may only be searched can still be passed
    // through. Listing it through that descriptor fails later, when listFolder opens it for
    // reading.
    if (fd < 0 && errno == EACCES)
        fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // Kept now, because the fstatat below may overwrite errno.
    int error = errno;
    if (error == ENOTDIR) {
        // With O_DIRECTORY the kernel reports a link as "not a folder"; say it was a link.
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
    }
    return systemError(error, "cannot open the folder", name);
}

Result<UniqueFd> reopenForReading(int pathFd) {
    // The /proc entry is itself a link and has to be followed to reach the file, hence no
    // O_NOFOLLOW. The comparison of device and inode below makes up for it.
    UniqueFd file(
        ::open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return systemError(errno, "cannot open the file");
    struct stat walked {
    }, opened{};
    if (::fstat(pathFd, &walked) != 0 || ::fstat(file.get(), &opened) != 0)
        return systemError(errno, "cannot look at the file");
    if (walked.st_dev != opened.st_dev || walked.st_ino != opened.st_ino)
        return systemError(ESTALE, "the file changed while opened");
    return file;
}

namespace {

// Kernels or sandboxes without statx: fstatat from the first refusal on.
std::atomic<bool> statxMissing{false};

// The mount and birth time fields keep their defaults here, which read as unknown: mountId 0,
// mountRootKnown and hasBirthTime false.
FileStatus statusOf(const struct stat& st) {
    FileStatus s;
    s.type = FileStatus::typeOf(st.st_mode);
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.links = st.st_nlink;
    s.modified = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    s.changed = FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return s;
}

FileStatus statusOf(const struct statx& sx) {
    FileStatus s;
    s.type = FileStatus::typeOf(sx.stx_mode);
    s.mode = sx.stx_mode;
    s.owner = sx.stx_uid;
    s.group = sx.stx_gid;
    // statx gives the two halves of the device number apart; joined, they compare equal to the
    // st_dev of a plain stat of the same item.
    s.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    s.inode = sx.stx_ino;
    s.size = static_cast<std::int64_t>(sx.stx_size);
    s.links = sx.stx_nlink;
    s.modified = FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    s.changed = FileTime{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME) {
        s.hasBirthTime = true;
        s.born = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    }
    s.mountId = mountIdIn(sx);
    // A clear attribute bit alone could also mean that the kernel does not report the attribute,
    // so the mask of supported attributes decides whether mountRoot can be relied on.
    s.mountRootKnown = (sx.stx_attributes_mask & kStatxAttrMountRoot) != 0;
    s.mountRoot = (sx.stx_attributes & kStatxAttrMountRoot) != 0;
    return s;
}

SystemError lookFailure(int error, const char* name) {
    return systemError(error, std::string("cannot look at ") + (*name ? name : "an open item"));
}

}  // namespace

Result<FileStatus> statxAt(int dirFd, const char* name, int flags) {
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx;
        if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME | kStatxMountId, &sx) == 0)
            return statusOf(sx);
        // These two errors mean that the call itself is unknown or forbidden. Any other, such as
        // ENOENT, is an answer about the item and is returned without a second try.
        if (errno != ENOSYS && errno != EPERM) return lookFailure(errno, name);
        // Holds for the rest of the process, and from then on looks carry no mount id. Relaxed
        // order is enough since the flag publishes no other data; a thread that sees it late
        // merely tries statx once more.
        statxMissing.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    // Flags meant for statx alone, such as AT_STATX_DONT_SYNC, are masked out because fstatat
    // answers unknown flags with EINVAL.
    if (::fstatat(dirFd, name, &st,
                  flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT)) != 0)
        return lookFailure(errno, name);
    return statusOf(st);
}

Result<FileStatus> statAt(int dirFd, const std::string& name) {
    return statxAt(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

// The empty name with AT_EMPTY_PATH looks at the descriptor itself, so this works for O_PATH
// descriptors too, and for an item that has been renamed since it was opened.
Result<FileStatus> statOf(int fd) {
    return statxAt(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

Result<ParentFolder> openParentNoFollow(const std::string& logicalPath, LeafMatch leaf) {
    return openParentNoFollow(logicalPath, leaf, ParentWalkVisit());
}

Result<ParentFolder> openParentNoFollow(const std::string& logicalPath, LeafMatch leaf,
                                        const ParentWalkVisit& visit) {
    std::vector<std::string> logicalParts, parts;
    // The root splits into no parts; it has neither a parent nor a leaf, so it is refused here.
    if (!splitComponents(logicalPath, &logicalParts) || logicalParts.empty())
        return systemError(EINVAL, "not a path of an item: " + logicalPath);
    if (leaf == LeafMatch::exact) {
        // Only the folders above go through the volume's folding; the name stays as given.
        std::string above;
        // For "/a/b/C" this builds "/a/b", which goes through toHostPath, while "C" is added to
        // the host parts unchanged.
        for (size_t i = 0; i + 1 < logicalParts.size(); ++i) above += "/" + logicalParts[i];
        std::string hostAbove = toHostPath(above.empty() ? "/" : above);
        if (hostAbove != "/" && !splitComponents(hostAbove, &parts))
            return systemError(EINVAL, "not a path of an item: " + logicalPath);
        parts.push_back(logicalParts.back());
    } else if (!splitComponents(toHostPath(logicalPath), &parts) || parts.empty()) {
        return systemError(EINVAL, "not a path of an item: " + logicalPath);
    }
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return systemError(errno, "cannot open the folder of", logicalPath);
    // Stops before the last part, which is the leaf. Each folder is opened from the descriptor of
    // the one above, so renaming a folder already passed does not divert the walk.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = openFolderAt(fd.get(), parts[i]);
        if (!next) return systemError(next.errorNumber(), "cannot open the folder of", logicalPath);
        // Called while both descriptors are open and before the walk moves on, so that visit can
        // compare the folder with its parent.
        if (visit && !visit(fd.get(), parts[i], next->get()))
            return systemError(EACCES, "cannot open the folder of", logicalPath);
        fd = std::move(*next);
    }
    // The leaf is neither opened nor looked at. A missing item therefore still yields its parent
    // folder, which replaceFile needs to create a new file.
    if (visit && !visit(fd.get(), parts.back(), -1))
        return systemError(EACCES, "cannot open the folder of", logicalPath);
    return ParentFolder{std::move(fd), parts.back()};
}

Result<UniqueFd> openNoFollow(const std::string& logicalPath, int flags, mode_t mode,
                              LeafMatch leaf) {
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath, leaf));
    auto fd = openAt(parent->folder.get(), parent->leaf, flags, mode);
    // The inner error names only the leaf; its number is kept and the text rebuilt with the whole
    // logical path.
    if (!fd) return systemError(fd.errorNumber(), "cannot open", logicalPath);
    return fd;
}

Result<UniqueFd> openFolderNoFollow(const std::string& logicalPath, LeafMatch leaf) {
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath, leaf));
    // A folder that cannot be read may come back as an O_PATH descriptor, so success here does not
    // promise that it can be listed.
    auto fd = openFolderAt(parent->folder.get(), parent->leaf);
    if (!fd) return systemError(fd.errorNumber(), "cannot open", logicalPath);
    return fd;
}

Result<FileStatus> statNoFollow(const std::string& logicalPath, LeafMatch leaf) {
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath, leaf));
    auto st = statAt(parent->folder.get(), parent->leaf);
    if (!st) return systemError(st.errorNumber(), "cannot look at", logicalPath);
    return st;
}

void setRenameNoReplaceUnsupportedForTesting(bool unsupported) {
    noReplaceUnsupported.store(unsupported);
}

Result<void> renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir,
                               const std::string& toName) {
    // Both ends are checked before anything changes, since a rename alters the source folder as
    // well as the target folder.
    guardMutationAt(fromDir, fromName);
    guardMutationAt(toDir, toName);
    auto failed = [&](int e) {
        return systemError(e, "cannot move " + fromName + " to " + toName);
    };
    // Starting from EINVAL sends the test switch down the same path as a file system that refuses
    // the flag.
    int e = EINVAL;
    if (!noReplaceUnsupported.load())
        e = ::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
    if (e == 0) return {};
    // Other errors are final, EEXIST among them. EINVAL also comes from moving a folder into
    // itself; the plain rename below then fails with it again.
    if (e != EINVAL && e != ENOSYS) return failed(e);
    // The flag is not known here. An item put there between the look and the rename can only
    // come from whoever may write the target folder, and the rename replaces it, never follows.
    struct stat st;
    if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failed(EEXIST);
    // Only ENOENT shows that the target name is free. After any other error it may be taken, and
    // the plain rename would replace what is there.
    if (errno != ENOENT) return failed(errno);
    if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) return failed(errno);
    return {};
}

Result<void> makeFolderAt(int dirFd, const std::string& name, mode_t mode, bool ownedLikeFolder) {
    guardMutationAt(dirFd, name);
    if (::mkdirat(dirFd, name.c_str(), mode) != 0)
        return systemError(errno, "cannot make the folder", name);
    struct stat owner;
    // Handing over the folder is best effort: when the owner cannot be read or changed, the folder
    // stays as made and the call still succeeds. AT_SYMLINK_NOFOLLOW keeps the change on the entry
    // itself.
    if (ownedLikeFolder && ::fstat(dirFd, &owner) == 0)
        (void)::fchownat(dirFd, name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
    return {};
}

Result<void> makeFolderLikeAt(int dirFd, const std::string& name, const FileStatus& like) {
    guardMutationAt(dirFd, name);
    // 0700 keeps group and others out until owner and permissions are settled below.
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0)
        return systemError(errno, "cannot make the folder", name);
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno, "cannot open the folder", name);
    UniqueFd folder(fd);
    // The owner goes before the permissions; the other way round, the group bits would for a
    // moment serve the group the folder was made with. EPERM is passed over so that an ordinary
    // user still gets a folder with the right permissions.
    if (::fchown(folder.get(), like.owner, like.group) != 0 && errno != EPERM)
        return systemError(errno, "cannot give the folder " + name + " its owner");
    if (::fchmod(folder.get(), static_cast<mode_t>(like.permissions())) != 0)
        return systemError(errno, "cannot give the folder " + name + " its permissions");
    return {};
}

Result<void> removeEmptyFolderAt(int dirFd, const std::string& name) {
    guardMutationAt(dirFd, name);
    // AT_REMOVEDIR makes the kernel refuse a folder that still has entries, and anything that is
    // not a folder, a link included.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
        return systemError(errno, "cannot remove the folder", name);
    return {};
}

Result<std::vector<std::string>> listFolder(int dirFd) {
    // Opened anew instead of duplicated: a duplicate shares the read position with dirFd, so a
    // second listing could start where the first one ended.
    UniqueFd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return systemError(errno, "cannot list a folder");
    // On success the stream takes over the descriptor and closedir closes it. On failure copy
    // still owns it, which is why it is released only after the check.
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) return systemError(errno, "cannot list a folder");
    (void)copy.release();  // the stream's now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that an older value is not taken for a failure.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    // Saved before closedir, which may change errno. After a failure the names read so far are
    // dropped rather than returned as a full listing.
    int failure = errno;
    ::closedir(dir);
    if (failure) return systemError(failure, "cannot list a folder");
    return names;
}

Result<void> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError(errno, "cannot write");
        // A write that takes nothing would repeat forever, so it ends as an error.
        if (n == 0) return systemError(EIO, "cannot write");
        // A short write just moves the start: of 10 bytes with 4 written, the next round offers
        // the remaining 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> readAll(int fd, size_t maxBytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return systemError(errno, "cannot read");
    if (!S_ISREG(st.st_mode)) return systemError(EINVAL, "not a regular file");
    std::string out;
    // Its size now, so that a large file is not copied again at every doubling.
    if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError(errno, "cannot read");
        if (n == 0) return out;
        // Tested before appending, so out never grows past the limit. With maxBytes 10, a file of
        // 10 bytes is returned and one of 11 gives EFBIG. The size from fstat serves only to
        // reserve memory, since the file may grow meanwhile.
        if (out.size() + static_cast<size_t>(n) > maxBytes)
            return systemError(EFBIG, "cannot read");
        out.append(buf, static_cast<size_t>(n));
    }
}

namespace {

// A failed look counts as another owner, so replaceFileAt goes on to try the fchown and reports
// its result.
bool sameOwner(int fd, const struct stat& old) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
}

}  // namespace

Result<void> replaceFileAt(int dirFd, const std::string& name, std::string_view bytes,
                           const ReplaceOptions& options) {
    if (!plainName(name)) return systemError(EINVAL, "cannot replace \"" + name + "\"");
    guardMutationAt(dirFd, name);
    std::optional<mode_t> mode = options.mode;
    struct stat old;
    // The old item is looked at only when an option needs it. Anything but a regular file, a link
    // for instance, counts as not existing and passes on neither mode nor owner.
    const bool existing = (options.keepExistingMode || options.keepExistingOwner) &&
                          ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(old.st_mode);
    // 07777 keeps the set-id and sticky bits along with rwx and drops the file type bits.
    if (existing && options.keepExistingMode) mode = old.st_mode & 07777;
    const bool chownToOld = existing && options.keepExistingOwner;
    std::string temp;
    UniqueFd out;
    // EEXIST means that the temporary name is taken, so another is tried, up to 100 times; any
    // other error ends the loop at once. O_EXCL ensures that the file written to is a new one.
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        temp = temporaryName(name);
        // With a mode to set, the file starts as 0600 so that nobody else can open it before
        // fchmod. Without one, 0666 less the umask is already the final mode.
        out.reset(::openat(dirFd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode ? 0600 : 0666));
        if (!out && errno != EEXIST) break;
    }
    if (!out) return systemError(errno, "cannot create a file beside", name);
    // Each branch below runs only if the ones before it succeeded, and its condition is true on
    // failure. The order matters: fsync and close come before the rename, so a write error they
    // report leaves the old file in place. The old owner is applied after root:root, so
    // keepExistingOwner wins when both options are set and a file exists.
    int error = 0;
    if (auto w = writeAll(out.get(), bytes); !w)
        error = w.errorNumber();
    else if (mode && ::fchmod(out.get(), *mode) != 0)
        error = errno;
    else if (options.rootOwned && ::geteuid() == 0 && ::fchown(out.get(), 0, 0) != 0)
        error = errno;
    else if (chownToOld && !sameOwner(out.get(), old) &&
             (::fchown(out.get(), old.st_uid, old.st_gid) != 0 ||
              // A change of owner drops set-id bits: the mode again.
              (mode && ::fchmod(out.get(), *mode) != 0)))
        error = errno;
    else if (::fsync(out.get()) != 0)
        error = errno;
    else if (const int closed = out.close(); closed != 0)
        error = closed;
    else if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
        error = errno;
    // The name has not been touched yet, so only the temporary file needs removing. The error
    // number was copied beforehand, as the cleanup may overwrite errno.
    if (error) {
        out.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
        return systemError(error, "cannot write", name);
    }
    // The rename itself lasts only once the folder is on disk. The file is replaced either way.
    UniqueFd folder(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());
    return {};
}

Result<void> replaceFile(const std::string& logicalPath, std::string_view bytes,
                         const ReplaceOptions& options) {
    // Uses the default LeafMatch::folded, so the name is resolved as the volume looks it up before
    // the file under it is replaced.
    PLATFORM_TRY(parent, openParentNoFollow(logicalPath));
    auto r = replaceFileAt(parent->folder.get(), parent->leaf, bytes, options);
    if (!r) return systemError(r.errorNumber(), "cannot write", logicalPath);
    return r;
}

Result<UniqueFd> walkNoFollow(const std::string& logicalPath, const WalkOptions& options) {
    std::vector<std::string> parts;
    if (!splitComponents(logicalPath, &parts))
        return systemError(EINVAL, "not a plain absolute path: " + logicalPath);
    std::string walked = "/";
    // Starts at the file-system root and takes the components as given, whereas openParentNoFollow
    // starts at the host's "/" with a path translated by toHostPath.
    UniqueFd cur(::open(fileSystemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return systemError(errno, "cannot open the file-system root");
    // Reads walked by reference, so walked must already name the component when this is called.
    // The text from options.check becomes the whole error message.
    auto check = [&](int fd, bool root, bool last) -> Result<void> {
        if (!options.check) return {};
        PLATFORM_TRY(st, statOf(fd));
        std::string why;
        if (!options.check(WalkStep{*st, walked, root, last}, &why))
            return SystemError{EACCES, why};
        return {};
    };
    // The root is checked before anything below it is opened; for the path "/" it is also the last
    // step.
    PLATFORM_TRY_OK(check(cur.get(), true, parts.empty()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        const bool item = last && options.leaf == WalkOptions::Leaf::item;
        walked = (i == 0 ? "/" : walked + "/") + name;
        Result<UniqueFd> next =
            item ? openAt(cur.get(), name, O_PATH) : openFolderAt(cur.get(), name);
        // Only folders are made, never a missing item at the end. EEXIST means that someone else
        // made the entry in between; it is then opened like any other, so a link put there is
        // still not followed.
        if (!next && next.errorNumber() == ENOENT && options.createFolders && !item) {
            auto made = makeFolderAt(cur.get(), name, 0755);
            if (!made && made.errorNumber() != EEXIST)
                return systemError(made.errorNumber(), "cannot make \"" + walked + "\"");
            next = openFolderAt(cur.get(), name);
        }
        // Relies on openFolderAt reporting a link as ELOOP. The open below is the only one for a
        // component without O_NOFOLLOW, and it is reached only for links that rootLink accepts.
        if (!next && !item && options.followRootLinks && next.errorNumber() == ELOOP &&
            rootLink(cur.get(), name)) {
            int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            next =
                fd >= 0 ? Result<UniqueFd>(UniqueFd(fd)) : Result<UniqueFd>(systemError(errno, ""));
        }
        if (!next)
            return SystemError{next.errorNumber(), openFailureText(walked, next.errorNumber())};
        // openAt with O_PATH succeeds on a link and yields the link itself, so it has to be turned
        // away here.
        if (item) {
            PLATFORM_TRY(st, statOf(next->get()));
            if (st->isLink()) return SystemError{ELOOP, openFailureText(walked, ELOOP)};
        }
        // Judges the opened descriptor rather than the name, so the folder that was checked is the
        // very one the next component is opened from.
        PLATFORM_TRY_OK(check(next->get(), false, last));
        cur = std::move(*next);
    }
    return cur;
}

}  // namespace platform
