#pragma once
// Whole files as data: Data(contentsOf:) and Data.write(to:options: .atomic), by logical path
// through the file-system root.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Base/Error.h"

namespace platform {

// The bytes of a regular file (a final link followed). Anything else is refused without
// waiting: a FIFO or device under the name cannot hold the reader. Larger than maxBytes: EFBIG.
std::optional<std::string> readDataFile(const std::string& path, Error* error = nullptr,
                                        size_t maxBytes = size_t(64) << 20);

// Replaces the file atomically (a temporary file in the same folder, then rename); an existing
// file keeps its mode, a new one gets 0644. A link under the name is replaced, never written
// through.
bool writeDataFile(const std::string& path, std::string_view bytes, Error* error = nullptr);

// Test hook, asked at every write with the logical path: a result other than 0 fails the write
// with that error number (a full disk or a read-only volume, which a root test run cannot make
// otherwise). An empty hook removes it.
using DataWriteFault = std::function<int(const std::string& path)>;
void setDataWriteFault(DataWriteFault fault);

}  // namespace platform
