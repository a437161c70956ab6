#pragma once
// One process-wide file-system root. Code above the platform works with logical paths
// ("/Users/alice/Library/Caches"); every platform call that touches the disk maps them to
// host paths under the root, and every path it hands back has the root taken off again.
//
// The root is set through this C++ call only (never from the environment), by the host's
// --root option, a test fixture or a test build of the helper program.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Sets the root. "" and "/" mean the real root. The folder must exist; it is stored canonical.
// Returns false (and keeps the old root) when it does not exist or is not a folder.
bool setFileSystemRoot(const std::string& hostFolder);

// "/" or the canonical host folder, without a trailing slash.
std::string fileSystemRoot();
bool hasFileSystemRoot();  // true when the root is not "/"

// Logical path -> host path. "" stays "" (it names nothing). A relative path is taken as
// relative to the logical "/". "." and ".." components are resolved lexically first, so that
// "/.." is "/" and a logical path never reaches above the root.
std::string toHostPath(std::string_view logicalPath);

// The logical path of the item the path stands for, each component spelt as it is on disk
// (a missing spelling resolved to the one entry that folds like it); the path as given when no
// item is there. What a scan shows of an item it did not list is then what a removal, which
// takes its last component exactly, finds.
std::string onDiskSpelling(const std::string& logicalPath);

// Host path -> logical path; nullopt when the host path lies outside the root.
std::optional<std::string> toLogicalPath(std::string_view hostPath);

// The logical path with every symlink resolved (realpath through the root); nullopt when an
// item of the path is missing or the result lies outside the root.
std::optional<std::string> resolvingSymlinksInPath(std::string_view logicalPath);

// A host path (as the command line names one) with every symlink resolved, not mapped through
// the root; nullopt when an item of it is missing.
std::optional<std::string> canonicalHostPath(const std::string& hostPath);

// The application's own bundle may lie outside a test root: a folder registered here keeps its
// host path under any root (logical path = host path). It is for reading only; mutations there
// are refused like any other outside the root.
void addPassthroughFolder(const std::string& hostFolder);

// Lexical normalisation: collapses "//", "." and ".." (never above "/"). Absolute paths only.
std::string normalizePath(std::string_view absolutePath);

// Called before every mutating file operation with the host path it acts on. In builds with
// PLATFORM_ROOT_GUARD and a root other than "/", a host path outside the root aborts the
// process: a fault in a test must never touch the machine's own files. A relative path counts
// from the working directory. The folders above the last component are resolved (symlinks
// followed), the last component is not: removing or renaming a link inside the root that
// points outside is allowed, writing through such a link must not open it following links.
void guardMutation(std::string_view hostPath);

}  // namespace platform
