#pragma once
// A depth-first walk below one folder, as FileManager::enumerator hands it out.
//
// - The root itself is not yielded; its direct children are at level 1.
// - Elements are file URLs with logical paths; directories end in "/".
// - Symbolic links are yielded as items and never entered. The root is opened without
//   following a link anywhere on its path: a root that is a link, or lies below one, gives no
//   enumerator. A root URL that carries what a listing saw of it (its resource cache) is opened
//   only while it is still that folder (device and inode).
// - Names within a folder come in byte order, so a walk is repeatable.
// - The walk stays on the root's mount: a folder on another mount (another device, or a bind
//   mount of this one) is yielded but not entered; mountId() and the facts' mountId tell it.
// - A folder that cannot be opened, or an item that vanished before it could be looked at, is
//   reported to the error handler; true (or no handler) goes on, false ends the walk.
// - With prefetched keys every yielded URL carries the lstat facts the walk read, so
//   URL::resourceValues costs no further system call.
//
// One enumerator is used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Error.h"
#include "Platform/Base/Result.h"
#include "Platform/Base/Types.h"
#include "Platform/Base/UniqueFd.h"
#include "Platform/Foundation/ContentRead.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/URL.h"

namespace platform {

using NSDirectoryEnumerationOptions = unsigned;
inline constexpr NSDirectoryEnumerationOptions skipsSubdirectoryDescendants = 1;
inline constexpr NSDirectoryEnumerationOptions skipsPackageDescendants = 2;
inline constexpr NSDirectoryEnumerationOptions skipsHiddenFiles = 4;

// Called with the URL that could not be read and why; true goes on, false ends the walk.
using DirectoryEnumerationErrorHandler = std::function<bool(const URL&, const Error&)>;

// Folders a walk could not open or read for want of permission (EACCES, EPERM), noted
// process-wide while noting is on (off by default), in the order met: what a scan that says
// nothing of it could not see. The first kNotedUnreadable paths are kept; `count` counts all.
inline constexpr std::size_t kNotedUnreadable = 1000;
struct NotedUnreadable {
    std::vector<std::string> paths;  // logical paths
    std::size_t count = 0;
};
void noteUnreadableFolders(bool on);
NotedUnreadable unreadableFoldersNoted();

// The items every walk has yielded while the tally is on (off by default), and the bytes of
// those that are files: how far a scan that reports no progress of its own has got.
struct WalkTally {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
};
void tallyWalks(bool on);
WalkTally walkTally();

class DirectoryEnumerator;
class ParallelListing;

// A folder an enumerator listed, held open so that folders inside it are opened by name
// (DirectoryEnumerator::openInside): a walk then never resolves a long path again, whatever its
// depth. Each handle holds one descriptor; liveCount() lets a walk bound how many it keeps.
class FolderHandle {
  public:
    ~FolderHandle();
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    static size_t liveCount();

  private:
    friend class DirectoryEnumerator;
    friend class ParallelListing;
    explicit FolderHandle(UniqueFd fd);
    UniqueFd fd_;
};

class DirectoryEnumerator {
  public:
    // Test hook: asked before a folder below the root is opened, with its logical path. A
    // non-zero errno makes the open fail with it (FaultFileManager's unreadable folders).
    using OpenFault = std::function<int(const std::string& logicalPath)>;

    // What a listing saw of a folder, to open it only while it is still that folder.
    struct Listed {
        dev_t device = 0;
        ino_t inode = 0;
    };

    // The walk, or why the root cannot be opened as a folder (missing, a file, a link, refused)
    // or is no longer the folder its URL's resource cache describes (ENOENT).
    static Result<std::shared_ptr<DirectoryEnumerator>> open(
        const URL& root, std::vector<URLResourceKey> keys, NSDirectoryEnumerationOptions options,
        DirectoryEnumerationErrorHandler handler, OpenFault openFault = {});
    // The folder url inside folder, opened by its name relative to folder's descriptor without
    // following a link; url gives the logical paths of what it yields. Only while it is still
    // the folder `listed` (or the URL's resource cache) describes, when either is given.
    static std::shared_ptr<DirectoryEnumerator> openInside(
        const std::shared_ptr<const FolderHandle>& folder, const URL& url,
        std::vector<URLResourceKey> keys, NSDirectoryEnumerationOptions options,
        DirectoryEnumerationErrorHandler handler = {}, std::optional<Listed> listed = {});
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator&) = delete;
    DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

    // The next element, nullopt at the end.
    std::optional<URL> nextObject();
    // The same without resource values attached: the facts the walk read are written to
    // `facts` instead. The URLs' texts come from platform::BlockPool: for a walk that keeps its
    // elements together (a few kept alone would each hold a whole block).
    std::optional<URL> nextObject(FileStatus& facts);
    // The same with the URL's text from the heap: for a walk that keeps only some elements
    // (and copies their texts when it does), where most texts go again at once.
    std::optional<URL> nextObjectInHeap(FileStatus& facts);
    // The name of the element last yielded, as listed (any bytes but "/" and NUL).
    const std::string& lastName() const { return lastName_; }
    // The depth of the element last yielded (1 for the root's children).
    Int level() const { return level_; }
    // Do not enter the element last yielded, when it is a folder.
    void skipDescendants() { pending_.reset(); }

    // The root folder as opened: its device, inode and mount (0 where the kernel gives none).
    dev_t device() const { return device_; }
    ino_t rootInode() const { return rootInode_; }
    std::uint64_t mountId() const { return mountId_; }
    // Whether facts an element was yielded with lie on another mount than the walk: a folder
    // that is a mount point, not entered.
    bool onAnotherMount(const FileStatus& facts) const;

    // The root folder held open, while the walk is still in it (null after its last element).
    std::shared_ptr<const FolderHandle> rootFolder();

    // The element last yielded, opened for reading relative to its folder's descriptor (see
    // ContentReader): a file at any depth is read without resolving its path again.
    Result<std::unique_ptr<ContentReader>> openLastElement(bool sequential = false);

    // All remaining elements.
    std::vector<URL> allObjects();

    // The names in an open folder except "." and "..", sorted. fd stays open (reading goes
    // through a duplicate).
    static Result<std::vector<std::string>> readNames(int fd);

  private:
    friend class ParallelListing;
    // A folder's names, each kept with a NUL after it in one buffer, in byte order.
    struct Names {
        struct Name {
            uint64_t prefix;  // the first 8 bytes, big-endian, zero-padded: most orders in one
            uint32_t offset;
            uint32_t length;
        };
        std::string bytes;
        std::vector<Name> order;
        size_t size() const { return order.size(); }
        std::string_view operator[](size_t i) const {
            return {bytes.data() + order[i].offset, order[i].length};
        }
        const char* c_str(size_t i) const { return bytes.data() + order[i].offset; }
    };
    struct Frame {
        // The folder's descriptor, -1 while closed to bound the descriptors of a deep walk;
        // held by `owned`, or for the root frame once handed out, by the root's FolderHandle.
        int fd = -1;
        UniqueFd owned;
        void hold(UniqueFd folder) {
            fd = folder.get();
            owned = std::move(folder);
        }
        void close() {
            owned.reset();
            fd = -1;
        }
        std::string name;  // within the parent frame's folder
        ino_t inode = 0;
        Names names;
        size_t next = 0;
        std::string urlText;      // "file://" and the percent-encoded logical path, ending in "/"
        std::string logicalPath;  // decoded logical path, ending in "/"
    };
    struct Pending {
        std::string name;
        URL url;
        ino_t inode = 0;
    };

    DirectoryEnumerator() = default;
    // The folder's identity, when the caller has looked at it already.
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t mount = 0;
    };
    // fd's device, inode and mount in one look.
    static Result<Seen> look(int fd);
    static Result<std::shared_ptr<DirectoryEnumerator>> fromDescriptor(
        UniqueFd fd, const std::string& logical, std::string encoded,
        std::vector<URLResourceKey> keys, NSDirectoryEnumerationOptions options,
        DirectoryEnumerationErrorHandler handler, OpenFault openFault,
        std::optional<Seen> seen = std::nullopt, std::optional<Listed> listed = std::nullopt);
    bool enter(Pending pending);  // false when the walk must end
    std::optional<URL> next(FileStatus& facts, bool pooled);
    bool report(const URL& url, int err, const char* what);
    Result<void> reopenTop();
    // Opens the folder `name` inside dirFd without following a link, only while it is still the
    // folder that was listed (device and inode) on the walk's mount. *swapped when it is another
    // item now (failing with ENOENT), otherwise the error says why the open failed.
    static Result<UniqueFd> openListedFolder(int dirFd, const char* name, dev_t device, ino_t inode,
                                             std::uint64_t mount, bool* swapped);
    void closeAll();

    std::vector<Frame> stack_;
    std::shared_ptr<FolderHandle> rootHandle_;  // owns the root frame's descriptor once made
    std::optional<Pending> pending_;
    std::string lastName_;  // the element last yielded, within the top frame's folder
    // A listing of one folder of a parallel walk: it decides which folders a walk would enter
    // but never enters one; its levels count from the walk's root.
    bool oneLevel_ = false;
    Int levelBase_ = 0;
    std::vector<URLResourceKey> keys_;
    NSDirectoryEnumerationOptions options_ = 0;
    DirectoryEnumerationErrorHandler handler_;
    OpenFault openFault_;
    dev_t device_ = 0;
    ino_t rootInode_ = 0;
    std::uint64_t mountId_ = 0;
    Int level_ = 0;
    bool finished_ = false;
};

}  // namespace platform
