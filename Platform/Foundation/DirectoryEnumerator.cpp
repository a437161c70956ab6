#include "Platform/Foundation/DirectoryEnumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

// Folders of a walk held open at once, besides the root: a deeper chain closes the ones above and
// opens them again on the way back, so depth is bounded by neither the open-file limit nor the
// length of a path.
constexpr size_t kOpenFolders = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string_view extensionOf(std::string_view name) {
    return pathExtension(name);
}

// The names of a folder the walk opened itself, read straight from its descriptor: the walk
// never needs the position back, so no duplicate and no DIR stream (a third of the system
// calls per folder). They go into one buffer and are sorted as small fixed records: sorting
// strings themselves was a fifth of a walk's own work.
template <class Names>
Result<void> readOwnNames(int fd, Names& names) {
    alignas(struct dirent64) char buffer[32768];
    names.bytes.clear();
    names.order.clear();
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError(errno, "cannot list a folder");
        }
        if (n == 0) break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            const size_t length = std::strlen(name);
            uint64_t prefix = 0;
            for (size_t i = 0; i < 8; ++i)
                prefix = (prefix << 8) | (i < length ? static_cast<unsigned char>(name[i]) : 0);
            names.order.push_back(
                {prefix, static_cast<uint32_t>(names.bytes.size()), static_cast<uint32_t>(length)});
            names.bytes.append(name, length + 1);
        }
    }
    // Byte order, as std::string compares. Names hold no NUL, so equal prefixes of a name
    // shorter than 8 bytes mean equal names; otherwise the rest decides.
    const char* base = names.bytes.data();
    std::sort(names.order.begin(), names.order.end(), [base](const auto& a, const auto& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const std::string_view x(base + a.offset, a.length), y(base + b.offset, b.length);
        return x < y;
    });
    return {};
}

// The folder at a logical path, for listing, without following a link anywhere on the way: in
// one call where the kernel resolves without links, else component by component.
Result<UniqueFd> openRootFolder(const std::string& logical) {
    const char* const what = "cannot open the folder";
    if (normalizePath(logical) == "/") {
        UniqueFd fd(::open(fileSystemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return systemError(errno, what, logical);
        return fd;
    }
#ifdef SYS_openat2
    const std::string host = toHostPath(logical);
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != ENAMETOOLONG && errno != EPERM && errno != E2BIG)
        return systemError(errno, what, logical);
#endif
    return openFolderNoFollow(logical);
}

std::optional<DirectoryEnumerator::Listed> listedOf(const URL& url) {
    if (const auto& facts = url.resourceCache())
        return DirectoryEnumerator::Listed{facts->device, facts->inode};
    return std::nullopt;
}

}  // namespace

Result<DirectoryEnumerator::Seen> DirectoryEnumerator::look(int fd) {
    PLATFORM_TRY(facts, statxAt(fd, "", AT_EMPTY_PATH));
    return Seen{facts->device, facts->inode, facts->mountId};
}

bool DirectoryEnumerator::onAnotherMount(const FileStatus& facts) const {
    return platform::onAnotherMount(mountId_, facts.mountId) ||
           (facts.isFolder() && facts.device != device_);
}

// The folder's descriptor stays open for the *at calls on its children.
Result<std::vector<std::string>> DirectoryEnumerator::readNames(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return systemError(errno, "cannot list a folder");
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) return systemError(errno, "cannot list a folder");
    (void)copy.release();  // the stream's now
    std::vector<std::string> names;
    int err = 0;
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            err = errno;
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    if (err) return systemError(err, "cannot list a folder");
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
std::atomic<size_t> liveHandles{0};
}  // namespace

FolderHandle::FolderHandle(UniqueFd fd) : fd_(std::move(fd)) {
    liveHandles.fetch_add(1, std::memory_order_relaxed);
}

FolderHandle::~FolderHandle() {
    liveHandles.fetch_sub(1, std::memory_order_relaxed);
}

size_t FolderHandle::liveCount() {
    return liveHandles.load(std::memory_order_relaxed);
}

namespace {

struct UnreadableNotes {
    std::atomic<bool> on{false};
    std::mutex mutex;  // guards noted
    NotedUnreadable noted;
};
UnreadableNotes& unreadableNotes() {
    static UnreadableNotes* notes = new UnreadableNotes;  // walks may end after main
    return *notes;
}
void noteIfUnreadable(const std::string& logical, int err) {
    auto& notes = unreadableNotes();
    if (!notes.on.load(std::memory_order_relaxed) || (err != EACCES && err != EPERM)) return;
    std::lock_guard<std::mutex> lock(notes.mutex);
    if (notes.noted.paths.size() < kNotedUnreadable) notes.noted.paths.push_back(logical);
    notes.noted.count += 1;
}

struct Tally {
    std::atomic<bool> on{false};
    std::atomic<std::uint64_t> items{0}, bytes{0};
};
Tally& tally() {
    static Tally* t = new Tally;  // walks may end after main
    return *t;
}

}  // namespace

void tallyWalks(bool on) {
    tally().on.store(on);
}

WalkTally walkTally() {
    return {tally().items.load(std::memory_order_relaxed),
            tally().bytes.load(std::memory_order_relaxed)};
}

void noteUnreadableFolders(bool on) {
    unreadableNotes().on.store(on);
}

NotedUnreadable unreadableFoldersNoted() {
    auto& notes = unreadableNotes();
    std::lock_guard<std::mutex> lock(notes.mutex);
    return notes.noted;
}

Result<std::shared_ptr<DirectoryEnumerator>> DirectoryEnumerator::open(
    const URL& root, std::vector<URLResourceKey> keys, NSDirectoryEnumerationOptions options,
    DirectoryEnumerationErrorHandler handler, OpenFault openFault) {
    const char* const what = "cannot open the folder";
    if (!root.isFileURL()) return systemError(EINVAL, what, std::string(root.absoluteString()));
    std::string logical = root.path();
    if (logical.empty() || logical.find('\0') != std::string::npos)
        return systemError(ENOENT, what, logical);
    if (int fault = openFault ? openFault(logical) : 0; fault != 0)
        return systemError(fault, what, logical);
    auto fd = openRootFolder(logical);
    if (!fd) {
        noteIfUnreadable(logical, fd.errorNumber());
        return fd.error();
    }
    return fromDescriptor(std::move(*fd), logical, {}, std::move(keys), options, std::move(handler),
                          std::move(openFault), std::nullopt, listedOf(root));
}

std::shared_ptr<DirectoryEnumerator> DirectoryEnumerator::openInside(
    const std::shared_ptr<const FolderHandle>& folder, const URL& url,
    std::vector<URLResourceKey> keys, NSDirectoryEnumerationOptions options,
    DirectoryEnumerationErrorHandler handler, std::optional<Listed> listed) {
    if (!folder || !url.isFileURL()) return nullptr;
    std::string logical = url.path();
    const std::string name = url.lastPathComponent();
    if (logical.empty() || name.empty() || name == "/" || name.find('\0') != std::string::npos)
        return nullptr;
    UniqueFd fd(::openat(folder->fd_.get(), name.c_str(), kFolderFlags));
    if (!fd) return nullptr;
    std::string encoded = url.percentEncodedPath();
    if (encoded.empty() || encoded.back() != '/') encoded += '/';
    return fromDescriptor(std::move(fd), logical, std::move(encoded), std::move(keys), options,
                          std::move(handler), {}, std::nullopt, listed ? listed : listedOf(url))
        .valueOr(nullptr);
}

// Takes fd, open on the folder at logical; encoded is its encoded form ending in "/", or empty.
Result<std::shared_ptr<DirectoryEnumerator>> DirectoryEnumerator::fromDescriptor(
    UniqueFd fd, const std::string& logical, std::string encoded, std::vector<URLResourceKey> keys,
    NSDirectoryEnumerationOptions options, DirectoryEnumerationErrorHandler handler,
    OpenFault openFault, std::optional<Seen> seen, std::optional<Listed> listed) {
    Seen root;
    if (seen) {
        root = *seen;
    } else {
        PLATFORM_TRY(looked, look(fd.get()));
        root = *looked;
    }
    // Another folder put where the listed one was: not this walk's.
    if (listed && (listed->device != root.device || listed->inode != root.inode))
        return systemError(ENOENT, "cannot open the folder", logical);
    std::shared_ptr<DirectoryEnumerator> e(new DirectoryEnumerator());
    e->keys_ = std::move(keys);
    e->options_ = options;
    e->handler_ = std::move(handler);
    e->openFault_ = std::move(openFault);
    e->device_ = root.device;
    e->rootInode_ = root.inode;
    e->mountId_ = root.mount;
    Frame frame;
    PLATFORM_TRY_OK(readOwnNames(fd.get(), frame.names));
    frame.hold(std::move(fd));
    frame.logicalPath = logical == "/" ? logical : logical + "/";
    frame.urlText = "file://";
    frame.urlText += encoded.empty() ? percentEncodePath(frame.logicalPath) : encoded;
    e->stack_.push_back(std::move(frame));
    return e;
}

std::shared_ptr<const FolderHandle> DirectoryEnumerator::rootFolder() {
    if (rootHandle_) return rootHandle_;
    if (stack_.empty() || finished_) return nullptr;
    // The handle owns the descriptor from now on; the root frame keeps using it.
    rootHandle_.reset(new FolderHandle(std::move(stack_.front().owned)));
    return rootHandle_;
}

DirectoryEnumerator::~DirectoryEnumerator() {
    closeAll();
}

void DirectoryEnumerator::closeAll() {
    stack_.clear();
    pending_.reset();
}

bool DirectoryEnumerator::report(const URL& url, int err, const char* what) {
    noteIfUnreadable(url.path(), err);
    if (!handler_) return true;
    std::string name = url.lastPathComponent();
    return handler_(url, Error::posix(err, "“" + name + "” " + what));
}

Result<UniqueFd> DirectoryEnumerator::openListedFolder(int dirFd, const char* name, dev_t device,
                                                       ino_t inode, std::uint64_t mount,
                                                       bool* swapped) {
    *swapped = false;
    UniqueFd fd(::openat(dirFd, name, kFolderFlags));
    if (!fd) return systemError(errno, "cannot open the folder", name);
    PLATFORM_TRY(seen, look(fd.get()));
    if (seen->device != device || seen->inode != inode ||
        platform::onAnotherMount(mount, seen->mount)) {
        *swapped = true;
        return systemError(ENOENT, "cannot open the folder", name);
    }
    return fd;
}

bool DirectoryEnumerator::enter(Pending pending) {
    Frame& parent = stack_.back();
    // Sized to fit: a path per level, so a deep walk's paths add up to the square of its depth.
    std::string logical;
    logical.reserve(parent.logicalPath.size() + pending.name.size() + 1);
    logical.append(parent.logicalPath).append(pending.name);
    int fault = openFault_ ? openFault_(logical) : 0;
    if (fault != 0) return report(pending.url, fault, "couldn’t be opened");
    bool swapped = false;
    auto opened = openListedFolder(parent.fd, pending.name.c_str(), device_, pending.inode,
                                   mountId_, &swapped);
    // Swapped for something else since it was looked at, or now a mount point: leave it.
    if (swapped) return true;
    if (!opened) return report(pending.url, opened.errorNumber(), "couldn’t be opened");
    UniqueFd fd = std::move(*opened);
    Frame frame;
    if (auto listed = readOwnNames(fd.get(), frame.names); !listed) {
        fd.reset();
        return report(pending.url, listed.errorNumber(), "couldn’t be read");
    }
    frame.hold(std::move(fd));
    frame.name = std::move(pending.name);
    frame.inode = pending.inode;
    frame.logicalPath = std::move(logical);
    frame.logicalPath += '/';
    frame.urlText = std::string(pending.url.absoluteString());
    stack_.push_back(std::move(frame));
    if (stack_.size() - 1 > kOpenFolders) {
        stack_[stack_.size() - 1 - kOpenFolders].close();
    }
    return true;
}

// Opens the top frame again, down from the nearest open ancestor, name by name without following
// a link; each must still be the folder that was listed. The last kOpenFolders stay open so the
// way back up pays this once per window.
Result<void> DirectoryEnumerator::reopenTop() {
    const size_t top = stack_.size() - 1;
    size_t open = top;
    while (stack_[open].fd < 0) --open;  // the root frame is never closed
    const size_t keepFrom = top + 1 > kOpenFolders ? top + 1 - kOpenFolders : 1;
    for (size_t i = open + 1; i <= top; ++i) {
        Frame& parent = stack_[i - 1];
        bool swapped = false;
        auto fd = openListedFolder(parent.fd, stack_[i].name.c_str(), device_, stack_[i].inode,
                                   mountId_, &swapped);
        if (i - 1 > 0 && i - 1 < keepFrom) parent.close();
        if (!fd) return fd.error();
        stack_[i].hold(std::move(*fd));
    }
    return {};
}

std::optional<URL> DirectoryEnumerator::nextObject() {
    FileStatus facts;
    std::optional<URL> url = next(facts, false);
    if (url && !keys_.empty()) url->setResourceCache(std::make_shared<const FileStatus>(facts));
    return url;
}

std::optional<URL> DirectoryEnumerator::nextObject(FileStatus& facts) {
    return next(facts, true);
}

std::optional<URL> DirectoryEnumerator::nextObjectInHeap(FileStatus& facts) {
    return next(facts, false);
}

std::optional<URL> DirectoryEnumerator::next(FileStatus& out, bool pooled) {
    if (finished_) return std::nullopt;
    if (pending_ && oneLevel_) pending_.reset();
    if (pending_) {
        Pending p = std::move(*pending_);
        pending_.reset();
        if (!enter(std::move(p))) {
            finished_ = true;
            closeAll();
            return std::nullopt;
        }
    }
    while (!stack_.empty()) {
        Frame& f = stack_.back();
        if (f.next >= f.names.size()) {
            stack_.pop_back();
            continue;
        }
        if (f.fd < 0) {
            if (auto reopened = reopenTop(); !reopened) {
                const int err = reopened.errorNumber();
                // The rest of this folder cannot be reached: say so, never a silent gap.
                URL url = URL::fileURLWithEncodedText(f.urlText);
                stack_.pop_back();
                if (!report(url, err, "couldn’t be opened")) {
                    finished_ = true;
                    closeAll();
                    return std::nullopt;
                }
                continue;
            }
        }
        const size_t index = f.next++;
        const std::string_view name = f.names[index];
        if ((options_ & skipsHiddenFiles) && name.front() == '.') continue;

        auto facts = statxAt(f.fd, f.names.c_str(index), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
        const int statError = facts.errorNumber();
        const bool dir = facts && facts->isFolder();
        URL url = URL::fileURLInFolder(f.urlText, name, dir, pooled);
        if (!facts) {
            // Gone between the listing and the look: tell the handler, yield nothing.
            if (!report(url, statError, "couldn’t be read")) {
                finished_ = true;
                closeAll();
                return std::nullopt;
            }
            continue;
        }
        level_ = static_cast<Int>(stack_.size()) + levelBase_;
        if (dir && !(options_ & skipsSubdirectoryDescendants) && !onAnotherMount(*facts) &&
            !((options_ & skipsPackageDescendants) && isPackageExtension(extensionOf(name)))) {
            pending_ = Pending{std::string(name), url, facts->inode};
        }
        if (auto& t = tally(); t.on.load(std::memory_order_relaxed)) {
            t.items.fetch_add(1, std::memory_order_relaxed);
            if (!dir) t.bytes.fetch_add(facts->size, std::memory_order_relaxed);
        }
        out = *facts;
        lastName_ = name;
        return url;
    }
    finished_ = true;
    return std::nullopt;
}

Result<std::unique_ptr<ContentReader>> DirectoryEnumerator::openLastElement(bool sequential) {
    // Until the next element the top frame is the folder of the one last yielded, and open.
    if (finished_ || stack_.empty() || lastName_.empty() || stack_.back().fd < 0)
        return systemError(ENOENT, "cannot open the element last yielded");
    const Frame& folder = stack_.back();
    return ContentReader::openAt(folder.fd, lastName_, folder.logicalPath + lastName_, sequential);
}

std::vector<URL> DirectoryEnumerator::allObjects() {
    std::vector<URL> out;
    while (auto u = nextObject()) out.push_back(std::move(*u));
    return out;
}

}  // namespace platform
