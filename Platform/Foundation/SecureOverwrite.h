#pragma once
// Writing over the bytes a regular file already has, and reading them back.
//
// The file is named by its logical path (mapped through the file-system root). It is never
// created, never cut to length zero and never reached through a symlink at the end of the path:
// cutting first would free the old blocks and write the new bytes elsewhere. Anything but a
// regular file is refused before it is opened (lstat), and again after the open (fstat), which
// does not block on a FIFO (O_NONBLOCK) and never makes a terminal the controlling one. So
// FIFOs, device nodes, folders and symlinks are never written. Nor is a file with more than one
// name (hard links): its bytes belong to every folder that names it.
//
// Failures carry error numbers: EISDIR for a folder, ELOOP for a symlink, EINVAL for other items
// that are not regular files, EMLINK for writing a file with other names,
// kBelongsToTheSystemError for writing a file at or below a protected location
// (ProtectedLocations.h), or what the system call reported.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Base/Result.h"
#include "Platform/Base/Types.h"
#include "Platform/Base/UniqueFd.h"

namespace platform {
struct FileStatus;
struct ScanRecord;
}  // namespace platform

namespace platform {

// Test hook, called before each step with the logical path and the step's offset (0 for open,
// sync and close). A result other than 0 fails the step with that error number instead of
// doing it (a failed close still releases the descriptor). A test may also look at the file
// from the hook, e.g. at the sync that ends a pass.
enum class OverwriteStep { open, write, read, sync, close };
using OverwriteStepHook =
    std::function<int(OverwriteStep step, const std::string& path, Int64 offset)>;
void setOverwriteStepHook(OverwriteStepHook hook);  // an empty hook removes it

class OverwriteFile {
  public:
    enum class Access { write, read };

    // Writing is checked against the root guard first. `listed`: the file as a walk listed it;
    // it is opened only while it is still that file (device and inode; ESTALE otherwise), so a
    // file reached through a mount or a link laid over a folder above since is never written.
    static Result<OverwriteFile> open(const std::string& path, Access access,
                                      const ScanRecord* listed = nullptr);
    // The same for a privileged caller acting on a path it was sent: no component of the path
    // may be a link (the folders are opened through openParentNoFollow, so ELOOP when one is),
    // the file's name must be there exactly as given (ENOENT otherwise: folding finds the
    // folders above it, never the file), a file mounted over the name is refused (EXDEV), and
    // the item is looked at and opened relative to its folder's descriptor. `listedIn`: the
    // folder as a walk listed the file in it (its statAt); the file is opened only while its
    // folder is still that one on the same mount (EXDEV for a mount laid over it or over a
    // folder above since, a bind mount of the same file system included; ESTALE for another
    // folder put in its place).
    static Result<OverwriteFile> openWithoutFollowing(const std::string& path, Access access,
                                                      const FileStatus* listedIn = nullptr);
    ~OverwriteFile();  // closes the descriptor if close() was not called (unchecked)
    OverwriteFile(OverwriteFile&&) noexcept;
    OverwriteFile& operator=(OverwriteFile&&) noexcept;
    OverwriteFile(const OverwriteFile&) = delete;
    OverwriteFile& operator=(const OverwriteFile&) = delete;

    Int64 size() const { return size_; }  // the length at open (fstat)
    // Names the file had at open (fstat): above 1, the same bytes are reached by other names,
    // perhaps in folders whose owner never asked for them to be overwritten.
    Int64 linkCount() const { return links_; }

    // All of data at offset; a partial write goes on with the rest. An error, or a write that
    // makes no progress (EIO), fails.
    Result<void> writeAll(Int64 offset, const void* data, size_t length);
    // Up to length bytes at offset: the count read, 0 at the end.
    Result<size_t> read(Int64 offset, void* data, size_t length);
    Result<void> syncData();  // fdatasync: the written bytes are on the storage
    Result<void> close();     // checked close; the descriptor is gone either way (EBADF after)

  private:
    OverwriteFile(UniqueFd fd, Int64 size, Int64 links, std::string path, OverwriteStepHook hook);
    int hookResult(OverwriteStep step, Int64 offset) const;
    SystemError failure(int number, const char* call) const;

    UniqueFd fd_;
    Int64 size_;
    Int64 links_;
    std::string path_;
    OverwriteStepHook hook_;  // the hook as it was at open
};

// The size in bytes of the item itself (lstat: a symlink is not followed).
Result<Int64> itemSizeWithoutFollowing(const std::string& path);

}  // namespace platform
