#pragma once
// Files other applications keep (browser and photo databases, the privacy database, saved
// logins) are outside data: they are opened only when they are regular files inside the
// file-system root. A link is followed while it stays inside the root; one that leads out of
// it, a FIFO, a socket or a device is refused before anything is opened for reading, so that
// none can hold a reader or hand it another file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/FileSystem/NoFollow.h"

namespace platform {

// The canonical host path (no link left in it) of the regular file the logical path names.
// ENOENT when it is missing, EXDEV when it lies outside the root, EINVAL when it is not a
// regular file; the error's text names the logical path. withSqliteCompanions: the rollback
// journal, write-ahead log and shared-memory files SQLite opens beside it, where present, must
// be regular files too (not links), or the store is refused.
Result<std::string> storeFileHostPath(const std::string& logicalPath,
                                      bool withSqliteCompanions = false);

// The bytes of such a file, at most maxBytes (EFBIG past them), read without waiting.
Result<std::string> readStoreFile(const std::string& logicalPath, size_t maxBytes);

// Which file or folder a store is, whatever its path says: a store replaced, or reached through
// a folder put in its profile's place, is another. The birth time is kept where the file system
// gives one (0 otherwise), so that an inode number handed out again still tells them apart.
struct StoreIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t bornNanos = 0;
    bool operator==(const StoreIdentity&) const = default;
};

// The identity of an open descriptor.
Result<StoreIdentity> storeIdentityOf(int fd);

// Notes, on this thread, the identity of the first descriptor openStoreDescriptor hands out for
// exactly this host path while the watch lives: a store's reader (SQLite) opens its database
// through that hook, so what is noted is the file it reads, not what its path names later.
class StoreOpenWatch {
  public:
    explicit StoreOpenWatch(std::string hostPath);
    ~StoreOpenWatch();
    StoreOpenWatch(const StoreOpenWatch&) = delete;
    StoreOpenWatch& operator=(const StoreOpenWatch&) = delete;

    const std::optional<StoreIdentity>& identity() const { return identity_; }

  private:
    friend void noteForWatch(StoreOpenWatch*, int, const struct stat&);
    friend Result<UniqueFd> openStoreFile(const char*, int, int);
    std::string hostPath_;
    std::optional<StoreIdentity> identity_;
    StoreOpenWatch* outer_;
};

// A folder that holds a store (a browser profile), opened without following a link once its
// links inside the root are resolved; its identity is that of the folder opened. `path` is the
// logical path resolved, spelt as on disk.
struct StoreFolder {
    UniqueFd folder;
    StoreIdentity identity;
    std::string path;
};
Result<StoreFolder> openStoreFolder(const std::string& logicalPath);

// "too large (110 MB, limit 64 MiB)": a file's size (in decimal megabytes from one) against a
// limit (in mebibytes when it is whole ones).
std::string tooLargeText(std::uint64_t size, size_t limit);
// A regular file named `name` in an open store folder, at most maxBytes (EFBIG past them, its
// text saying "<path> is too large (...)"); a link, FIFO, device or folder there is refused
// without waiting on it.
Result<std::string> readStoreFileIn(const StoreFolder& folder, const std::string& name,
                                    size_t maxBytes);

// fstat(2) for a store's own reader: SQLite looks at every database descriptor it takes, one it
// opens and one it reuses from another connection to the same file (which the open hook never
// sees); a watch with nothing noted yet notes that descriptor.
int fstatStoreDescriptor(int fd, struct stat* status);

// open(2) for a store's own reader (SQLite opens its database, journals and folder with it):
// never waits on a FIFO or a device put in place after the checks above. Only regular files
// and folders open; anything else fails with ENXIO. O_NONBLOCK stays only when asked for.
int openStoreDescriptor(const char* hostPath, int flags, int mode);

}  // namespace platform
