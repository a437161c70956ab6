#pragma once
// The duplicate finder's file hasher: MD5 of a file's bytes in 16 KiB chunks, with a stop flag
// that every chunk tests first, so a stop request ends even the digest of a huge file at once.
// Only regular files are read; FIFOs, sockets, devices and symlinks are never opened.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Base/Types.h"
#include "Platform/Foundation/ContentRead.h"

namespace tessaly {

class FileHashUnit {
  public:
    static constexpr size_t chunkSize = 16384;

    // What one digest came to: the digest, or why there is none.
    struct Digest {
        std::optional<std::string> md5;  // 32 lower-case hexadecimal digits
        bool stopped = false;            // the stop flag ended it (not a read failure)
        bool notRegular = false;         // a folder, symlink or special file: never opened
        bool changed = false;            // written or touched while it was read: no digest
        int error = 0;                   // why the open or a read failed
        platform::Int64 size = 0;        // length at open
        platform::FileIdentity identity;
        std::int64_t modifiedNanos = 0;  // modification time at open
        platform::ScanRecord record;     // the file as it was at open
    };

    // The one shared instance, created on first use (thread-safe).
    static FileHashUnit& shard();

    FileHashUnit() = default;
    virtual ~FileHashUnit() = default;
    FileHashUnit(const FileHashUnit&) = delete;
    FileHashUnit& operator=(const FileHashUnit&) = delete;

    // A SuperScanService::ScanState raw value; starts at 0 (start). While it holds 2 (suspend)
    // every digest returns nothing before its next read. Each access is atomic.
    virtual platform::Int scanState() const { return scanState_.load(std::memory_order_relaxed); }
    virtual void setScanState(platform::Int value) {
        scanState_.store(value, std::memory_order_relaxed);
    }

    // The digest of the file at the logical path; nullopt when it is not a regular file, cannot
    // be read, or the stop flag is set.
    virtual std::optional<std::string> hashFile(const std::string& path);

    // The same with the reason, over the first `prefix` bytes only when prefix >= 0.
    Digest digestFile(const std::string& path, platform::Int64 prefix = -1);

    // A scan's own stop test, asked in place of the shared flag: a stop of one scan never cuts
    // another's digests.
    using StopTest = std::function<bool()>;
    Digest digestFile(const std::string& path, platform::Int64 prefix, const StopTest& stopped);
    // The digest of what an open reader reads from its position on.
    Digest digestReader(platform::ContentReader& reader, platform::Int64 prefix,
                        const StopTest& stopped);

  private:
    std::atomic<platform::Int> scanState_{0};
};

}  // namespace tessaly
