#pragma once
// What a command-line program needs of its surroundings: the paths a user typed, and whether
// its output goes to a terminal.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A host path as a user typed it (relative to the working folder): made absolute, with every
// folder above its last component resolved, and the last one too when `followLast`. nullopt
// when nothing is there; a link that is not followed counts as itself, even when it dangles.
// *isFolder, when given, tells whether the item found is a folder.
std::optional<std::string> existingHostPath(std::string_view path, bool followLast,
                                            bool* isFolder = nullptr);

// Whether this process's standard output (1) or standard error (2) is a terminal.
bool isTerminal(int standardStream);

}  // namespace platform
