#pragma once
// Request keys of the service turned into paths.

#include <optional>
#include <string>

namespace quorvex {

// "file://" removed everywhere, "%20" made blanks, remaining escapes decoded as UTF-8; the
// empty string when decoding fails.
std::string handleString(const std::string& url);

// The path a file operation may act on for a request key: a key beginning with "file://" is
// read as a file URL, any other key literally; nullopt unless the result is an absolute path
// without NUL and without "." or ".." components.
std::optional<std::string> requestPath(const std::string& key);

}  // namespace quorvex
