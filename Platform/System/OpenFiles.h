#pragma once
// The process's limit of open descriptors (RLIMIT_NOFILE).

#include <cstddef>

namespace platform {

// The soft limit now.
std::size_t openFilesLimit();
// Raises the soft limit to the hard one: a service holding many connections runs out of
// descriptors at the hard limit, not at a default meant for interactive programs.
void raiseOpenFilesLimit();

}  // namespace platform
