#pragma once
// Files other applications keep (browser and photo databases, the privacy database, saved
// logins) are outside data: they are opened only when they are regular files inside the
// file-system root. A link is followed while it stays inside the root; one that leads out of
// it, a FIFO, a socket or a device is refused before anything is opened for reading, so that
// none can hold a reader or hand it another file.

#include <cstddef>
#include <string>

#include "Platform/Foundation/NoFollow.h"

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

// open(2) for a store's own reader (SQLite opens its database, journals and folder with it):
// never waits on a FIFO or a device put in place after the checks above. Only regular files
// and folders open; anything else fails with ENXIO. O_NONBLOCK stays only when asked for.
int openStoreDescriptor(const char* hostPath, int flags, int mode);

}  // namespace platform
