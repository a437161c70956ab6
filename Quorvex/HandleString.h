#pragma once
// Request keys of the service turned into paths.

#include <optional>
#include <string>

namespace quorvex {

// A key beginning with "file://" is a file URL: that prefix removed, "%20" made blanks, the
// remaining escapes decoded as UTF-8 (the empty string when decoding fails). Any other key is
// taken literally, so a root service acts on the item it was named, not on a decoded other one.
std::string handleString(const std::string& url);

// The path a file operation may act on for a request key: handleString's result, or nullopt
// unless that is an absolute path without NUL and without "." or ".." components.
std::optional<std::string> requestPath(const std::string& key);

}  // namespace quorvex
