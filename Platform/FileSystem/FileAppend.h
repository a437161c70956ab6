#pragma once
// Appending to a file that must already exist (the log's write path): O_APPEND, never created
// here, never through a symlink.

#include <string>
#include <string_view>

#include "Platform/Base/Error.h"

namespace platform {

// Opens the existing file at the logical path for appending, writes all of data, closes.
// False (and *error) when the file is missing, cannot be opened, or the write or close fails.
bool appendToExistingFile(const std::string& path, std::string_view data, Error* error = nullptr);

}  // namespace platform
