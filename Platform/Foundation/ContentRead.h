#pragma once
// Reading a regular file's bytes from start to end, for content digests.
//
// The file is named by its logical path (mapped through the file-system root). Anything but a
// regular file is refused before it is opened (lstat) and again after the open (fstat): the
// open never follows a final symlink (O_NOFOLLOW) and never waits (O_NONBLOCK), so a FIFO, a
// socket, a device node or a link to one never stalls or floods a reader.
//
// Failures are SystemErrors: EISDIR for a folder, ELOOP for a symlink, EINVAL for other items
// that are not regular files, or what the system call reported. Only a failure builds a text.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Base/Result.h"
#include "Platform/Base/Types.h"
#include "Platform/Base/UniqueFd.h"
#include "Platform/Foundation/ScanRecord.h"

namespace platform {

// Test hook, asked at every open with the logical path: a result other than 0 fails the open
// with that error number (an unreadable file, which chmod cannot give a root test run). An
// empty hook removes it.
using ContentReadFault = std::function<int(const std::string& path)>;
void setContentReadFault(ContentReadFault fault);

// Test hook, called with the logical path once a reader has opened a file and looked at it: a
// test changes the file there as a writer would while it is being read. An empty hook removes
// it.
using ContentOpenedHook = std::function<void(const std::string& path)>;
void setContentOpenedHook(ContentOpenedHook hook);

// Bytes read by every reader of the process so far: how often a file's content is read.
Int64 contentBytesRead();

// Where a regular file's bytes live: two paths with one identity are one file (hard links).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
    bool operator<(const FileIdentity& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

// The identity of the item itself (lstat: a symlink is not followed); nullopt when missing.
std::optional<FileIdentity> itemIdentity(const std::string& path);

class ContentReader {
  public:
    // The reader, or why there is none. `sequential` hints the kernel to read ahead.
    static Result<std::unique_ptr<ContentReader>> open(const std::string& path,
                                                       bool sequential = false);
    // The same for `name` in the open folder dirFd (no path resolved, so any depth);
    // logicalPath is the item's, for the fault hook and the error's text.
    static Result<std::unique_ptr<ContentReader>> openAt(int dirFd, const std::string& name,
                                                         const std::string& logicalPath,
                                                         bool sequential = false);
    ~ContentReader();
    ContentReader(const ContentReader&) = delete;
    ContentReader& operator=(const ContentReader&) = delete;

    // The error numbers of an item refused for not being a regular file.
    static bool isRefusal(int error) {
        return error == EISDIR || error == ELOOP || error == EINVAL;
    }

    Int64 size() const { return size_; }  // the length at open (fstat)
    FileIdentity identity() const { return identity_; }
    std::int64_t modifiedNanos() const { return record_.modifiedNanos; }  // st_mtim at open
    // The file as fstat saw it at open: what a scan records of an item it read.
    const ScanRecord& record() const { return record_; }

    // Whether the file is still as it was at open, looked at again through the descriptor
    // (size, both times, owner): false when it was written, touched or truncated while it was
    // read, or when the look fails. One system call; ask it once, after reading.
    bool unchangedSinceOpen() const;

    // Up to length bytes from the current position: the count read, 0 at the end. An
    // interrupted read is retried.
    Result<size_t> read(void* data, size_t length);
    // Up to length bytes at offset, the position left as it is; as read() otherwise.
    Result<size_t> readAt(void* data, size_t length, Int64 offset);
    // Moves the position to offset.
    Result<void> seek(Int64 offset);

  private:
    ContentReader(UniqueFd fd, Int64 size, FileIdentity identity, const ScanRecord& record)
        : fd_(std::move(fd)), size_(size), identity_(identity), record_(record) {}
    static Result<std::unique_ptr<ContentReader>> fromOpen(Result<UniqueFd> opened, bool sequential,
                                                           const std::string& logicalPath);

    UniqueFd fd_;
    Int64 size_;
    FileIdentity identity_;
    ScanRecord record_;
};

}  // namespace platform
