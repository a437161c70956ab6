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
// *isFolder, when given, tells whether the item found is a folder; *errorNumber, when given,
// why nothing was found (ENOENT, or EACCES for a folder on the way that may not be searched).
std::optional<std::string> existingHostPath(std::string_view path, bool followLast,
                                            bool* isFolder = nullptr, int* errorNumber = nullptr);

// Whether this process's standard input (0), output (1) or error (2) is a terminal.
bool isTerminal(int standardStream);

// Asks the person at the terminal: writes `question` on the controlling terminal and reads the
// line typed there, without its line end (on standard error and standard input when the
// process has no controlling terminal). Never touches standard output. nullopt at the end of
// input or when nothing can be read.
std::optional<std::string> askTerminal(const std::string& question);

// Waits up to `seconds` for a line on standard input, and takes that line (nothing after it).
// False when the time passes first, at the end of input, or when nothing can be read.
bool awaitInputLine(double seconds);

}  // namespace platform
