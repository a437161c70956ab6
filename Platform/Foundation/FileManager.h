#pragma once
// The file manager: existence and access tests, attributes, removal, copying, moving,
// creation, listing and directory enumeration. All paths are logical and go through the
// file-system root; every mutation passes its host path to guardMutation first.
//
// The default manager is stateless and safe to share between threads. The library holds one
// in a replaceable shared_ptr slot, so tests can put in a subclass (tests/support has
// FaultFileManager). Walks ask it through the same calls whatever it is, so a subclass's
// answers reach the paths users run. A subclass that overrides one overload of a name should bring the others
// back with `using FileManager::<name>;`, and repeat the default arguments it overrides.
//
// Failures are reported as false / nullopt / null with an Error (POSIX domain, errno code and
// a text naming the item) where the caller passes one.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Base/Date.h"
#include "Platform/Base/Error.h"
#include "Platform/Base/Types.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/URL.h"

namespace platform {

enum class FileType {
    regular,
    directory,
    symbolicLink,
    characterSpecial,
    blockSpecial,
    socket,
    fifo,
    unknown,
};

// What lstat says about an item: a symlink is described itself, not its target.
struct FileAttributes {
    FileType type = FileType::unknown;
    Int64 size = 0;
    std::optional<std::string> ownerAccountName;  // nullopt when the uid has no account
    uid_t ownerAccountID = 0;
    std::optional<std::string> groupOwnerAccountName;
    gid_t groupOwnerAccountID = 0;
    mode_t posixPermissions = 0;  // the low twelve mode bits
    Date modificationDate;
    std::optional<Date> creationDate;  // absent where the volume keeps no birth time
    Int64 systemNumber = 0;            // device
    Int64 systemFileNumber = 0;        // inode
    Int64 referenceCount = 0;          // hard links

    bool isSymlink() const { return type == FileType::symbolicLink; }
};

class FileManager {
  public:
    FileManager() = default;
    virtual ~FileManager() = default;
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // The process's shared POSIX manager.
    static std::shared_ptr<FileManager> defaultManager();

    // Both follow symlinks: a dangling link does not exist. "" does not exist.
    virtual bool fileExists(const std::string& path);
    virtual bool fileExists(const std::string& path, bool* isDirectory);

    // access(2) through the root, following symlinks. "" gives false.
    virtual bool isReadableFile(const std::string& path);
    virtual bool isWritableFile(const std::string& path);
    virtual bool isExecutableFile(const std::string& path);

    // The item exists (lstat) and its folder lets the login user (NSUserName(), not this
    // process) remove it: the folder part of OwnershipRule.h, from the folder's mode bits,
    // owner and group. In a sticky folder only the login's own items go, root's included.
    // "" and "/" give false.
    virtual bool isDeletableFile(const std::string& path);
    // The same for an element of a listing, from what the listing read: the removal right of
    // its folder and its owner. The plain manager decides from these alone, without a look.
    virtual bool isDeletableListedItem(const URL& item, const FolderRemovalRight& folder,
                                       uid_t owner);

    // The owner rule's facts of the item (OwnershipRule.h): its owner from attributesOfItem,
    // the folder part from isDeletableFile; the place is not looked at. `attributes` gets
    // what attributesOfItem read.
    RemovalFacts removalFacts(const std::string& path,
                              std::optional<FileAttributes>* attributes = nullptr);

    // lstat of the item; nullopt when it cannot be looked at.
    virtual std::optional<FileAttributes> attributesOfItem(const std::string& path,
                                                           Error* error = nullptr);

    // Removes the item and everything below it, permanently. Never follows a symlink, on the
    // way to the item either (a parent that is a link fails with ELOOP; a link is removed
    // itself, a trailing "/" included), never leaves the item's device, and works relative to
    // folder descriptors. Goes on past failures inside a folder and reports the first one. The
    // logical root "/" is refused. The last component is the item's exact name (ENOENT, "“name”
    // is gone", when it is missing, whatever folds like it); nothing on another mount is
    // touched (EXDEV, "“name” is on another file system": the item is a mount point, or a
    // mount below kept the folder). Nothing at or below a protected location goes (ProtectedLocations.h:
    // kBelongsToTheSystemError, "“name” belongs to the system").
    virtual bool removeItem(const std::string& path, Error* error = nullptr);
    bool removeItem(const URL& url, Error* error = nullptr);
    // The same for an item of the product's own work (a file in its support folder): only the
    // system's locations are protected.
    virtual bool removeOwnItem(const std::string& path, Error* error = nullptr);
    // The same, only while the item is still the one a scan saw (see removeScannedItem);
    // otherwise ESTALE, "“name” changed since the scan", and nothing is touched. removedBytes,
    // when given, gets the sizes of the files that went, also when the item as a whole did not.
    // A folder whose contents the scan listed goes only while empty (ENOTEMPTY, "“name” holds
    // items added since the scan").
    virtual bool removeItem(const std::string& path, const ScanRecord& scanned,
                            Error* error = nullptr, Int64* removedBytes = nullptr);
    bool removeItem(const URL& url, const ScanRecord& scanned, Error* error = nullptr,
                    Int64* removedBytes = nullptr);
    // A folder listed as one item, entry by entry as the scan read it (removeListedFolder):
    // "“name” changed since the scan" when it holds anything else, nothing touched.
    bool removeListedFolder(const URL& url, const ScanRecord& scanned, const FolderListing& listing,
                            Error* error = nullptr, Int64* removedBytes = nullptr);

    // Copies a file, a symlink (as a link) or a folder tree. Fails when dst exists or its
    // parent does not; a copy that fails halfway is taken away again. Modes and modification
    // dates are kept.
    virtual bool copyItem(const std::string& src, const std::string& dst, Error* error = nullptr);
    bool copyItem(const URL& src, const URL& dst, Error* error = nullptr);

    // Renames without replacing: fails when dst exists. Across devices it copies and then
    // removes the source. A source at or below a protected location is refused, as removeItem
    // refuses it.
    virtual bool moveItem(const std::string& src, const std::string& dst, Error* error = nullptr);
    bool moveItem(const URL& src, const URL& dst, Error* error = nullptr);
    // The same for a scanned item, only while the item at src is still the one a scan saw, its
    // name taken exactly (openMoveSource): otherwise ESTALE, "“name” changed since the scan" (a
    // record with nothing recorded: "has no record of the scan"), "is gone", "is on another file
    // system", and nothing is touched. Across devices the copy's source goes only while it is
    // still that item.
    virtual bool moveItem(const std::string& src, const std::string& dst,
                          const ScanRecord& scanned, Error* error = nullptr);

    // Without intermediates the parent must exist and the folder must not. With them, missing
    // folders on the way are made and an existing folder is a success. mode, when given, is
    // set on every folder made (not subject to the umask).
    virtual bool createDirectory(const std::string& path, bool withIntermediateDirectories,
                                 Error* error = nullptr, std::optional<mode_t> mode = {});
    bool createDirectory(const URL& url, bool withIntermediateDirectories, Error* error = nullptr,
                         std::optional<mode_t> mode = {});

    // Writes a file with the contents (empty when none), replacing any file there atomically
    // (a new file renamed into place, so a symlink there is replaced, not written through).
    // mode, when given, is set exactly; otherwise 0666 less the umask.
    virtual bool createFile(const std::string& path, std::optional<std::string> contents = {},
                            std::optional<mode_t> mode = {});

    // Names in the folder (hidden ones included, "." and ".." not), sorted; empty with an error
    // when it cannot be read.
    virtual std::vector<std::string> contentsOfDirectory(const std::string& path,
                                                         Error* error = nullptr);

    // The whole contents of a file (following symlinks); nullopt when it cannot be read.
    virtual std::optional<std::string> contents(const std::string& path);

    // A link's target. An absolute target under the root comes back as a logical path.
    virtual std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                                 Error* error = nullptr);
    // Makes path a link to destination; an absolute destination is a logical path and is
    // stored as its host path, so the link resolves under the root.
    virtual bool createSymbolicLink(const std::string& path, const std::string& destination,
                                    Error* error = nullptr);

    // A walk below url (see DirectoryEnumerator.h); null when url cannot be opened as a folder.
    virtual std::shared_ptr<DirectoryEnumerator> enumerator(
        const URL& url, const std::vector<URLResourceKey>& keys = {},
        NSDirectoryEnumerationOptions options = 0,
        DirectoryEnumerationErrorHandler errorHandler = {});

    // A walk's folder url inside a folder it holds open (DirectoryEnumerator::openInside):
    // what enumerator(url, keys, options) gives, without resolving url's path again.
    virtual std::shared_ptr<DirectoryEnumerator> enumeratorInside(
        const std::shared_ptr<const FolderHandle>& folder, const URL& url,
        const std::vector<URLResourceKey>& keys, NSDirectoryEnumerationOptions options,
        std::optional<DirectoryEnumerator::Listed> listed = {});

    // Mount points from /proc/self/mountinfo, read through the root (so a test root may hold a
    // fake one, whose mount points are logical paths), in mount order, hidden ones included,
    // each once. The override, when set, is returned instead.
    virtual std::vector<URL> mountedVolumeURLs();
    static void setMountedVolumesOverride(std::optional<std::vector<URL>> volumes);
};

}  // namespace platform
