#pragma once
// Bookmark data, as the shared file lists keep it for their entries. Here a bookmark is the
// UTF-8 text of a file URL ("file:///Users/alice/Documents/a.pdf"); resolving it never mounts
// a volume and never asks the user.

#include <optional>
#include <string>

#include "Platform/Base/Error.h"
#include "Platform/Foundation/URL.h"

namespace platform {

// URL(resolvingBookmarkData:): the file URL the data names, when an item exists there (under
// the file-system root); nullopt and *error otherwise.
std::optional<URL> resolveBookmarkData(const std::string& data, Error* error = nullptr);

}  // namespace platform
