#pragma once
// The duplicate finder's file hasher. For now it carries only the scan state that stopping a
// scan writes and the hasher polls between chunks.

#include <atomic>

#include "Platform/Foundation/Types.h"

namespace tessaly {

class FileHashUnit {
  public:
    // The one shared instance, created on first use (thread-safe).
    static FileHashUnit& shard();

    FileHashUnit(const FileHashUnit&) = delete;
    FileHashUnit& operator=(const FileHashUnit&) = delete;

    // A SuperScanService::ScanState raw value; starts at 0 (start). Each access is atomic.
    platform::Int scanState() const { return scanState_.load(); }
    void setScanState(platform::Int value) { scanState_.store(value); }

  private:
    FileHashUnit() = default;

    std::atomic<platform::Int> scanState_{0};
};

}  // namespace tessaly
