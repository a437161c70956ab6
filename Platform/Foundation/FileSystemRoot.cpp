/*
 * Maps logical paths to host paths below one process-wide root folder and back. The root and the
 * passthrough folders, which toHostPath leaves unmapped while a root is set, share one mutex, and
 * the mapping itself works on a copy of the root. setFileSystemRoot stores the root in realpath
 * form, which lets toLogicalPath and guardMutation recognise it by a plain prefix test.
 */
#include "Platform/Foundation/FileSystemRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
std::string& rootStorage() {
    static std::string root;  // "" means "/"
    return root;
}
std::vector<std::string>& passthrough() {
    static std::vector<std::string> p;
    return p;
}
// Matches on whole components: "/data/app" is under "/data", but "/database" is not, because its
// sixth character is 'b' and not '/'. The folder counts as under itself. It must come without a
// trailing slash.
bool underFolder(std::string_view path, std::string_view folder) {
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}
// The caller must already hold rootMutex; the mutex is not recursive, so locking it here again
// would deadlock.
bool isPassthrough(std::string_view path) {
    for (auto& f : passthrough())
        if (underFolder(path, f)) return true;
    return false;
}
std::string currentRoot() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootStorage();
}

// True when a component is "." or "..", the only case that needs the lexical pass.
bool hasDotComponent(std::string_view path) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::string_view part = path.substr(i, j - i);
        if (part == "." || part == "..") return true;
        i = j;
    }
    return false;
}

// realpath succeeds only for a path that exists, so an empty result means missing or unreachable.
std::string rootRealOrEmpty(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

#ifdef PLATFORM_ROOT_GUARD
// The canonical form of a path whose last component is kept as it is: the deepest existing
// folder above it is resolved, the rest appended lexically. Only the mutation guard asks.
std::string canonicalParentForm(const std::string& normalized) {
    if (normalized == "/") return normalized;
    size_t slash = normalized.rfind('/');
    std::string last = normalized.substr(slash + 1);
    std::string parent = slash == 0 ? "/" : normalized.substr(0, slash);
    std::string tail;
    // Climbs until a folder resolves, moving each unresolved component into tail. For "/a/b/c"
    // where "/a" links to "/x" and "/a/b" is missing, tail becomes "/b" and the result is
    // "/x/b/c".
    while (true) {
        std::string real = rootRealOrEmpty(parent);
        if (!real.empty()) {
            // Cleared so that the joined path does not start with "//".
            if (real == "/") real.clear();
            return real + tail + "/" + last;
        }
        size_t s = parent.rfind('/');
        if (s == std::string::npos || parent == "/") return normalized;
        tail = parent.substr(s) + tail;
        parent = s == 0 ? "/" : parent.substr(0, s);
    }
}
#endif

}  // namespace

// Purely lexical, links are not looked at. The result is absolute and has no trailing slash:
// "a/./b/../c/" gives "/a/c", and an empty path gives "/".
std::string normalizePath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." at the top is dropped, so "/../../etc" becomes "/etc" and cannot climb above
            // the root once toHostPath prefixes it.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

// An empty folder or "/" removes the root. On failure the previous root stays in force, since the
// storage is written only after the checks.
bool setFileSystemRoot(const std::string& hostFolder) {
    std::string value;
    if (!hostFolder.empty() && hostFolder != "/") {
        value = rootRealOrEmpty(hostFolder);
        struct stat st;
        if (value.empty() || ::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        // A link to "/" also ends up as the empty form, the one that the other functions test for.
        if (value == "/") value.clear();
    }
    std::lock_guard<std::mutex> lock(rootMutex());
    rootStorage() = value;
    return true;
}

void addPassthroughFolder(const std::string& hostFolder) {
    std::string value = rootRealOrEmpty(hostFolder);
    // A folder that does not exist yet is kept as spelled, so only paths with that same spelling
    // will match it.
    if (value.empty()) value = hostFolder;
    std::lock_guard<std::mutex> lock(rootMutex());
    for (auto& f : passthrough())
        if (f == value) return;
    passthrough().push_back(value);
}

std::string fileSystemRoot() {
    auto r = currentRoot();
    return r.empty() ? "/" : r;
}

bool hasFileSystemRoot() {
    return !currentRoot().empty();
}

std::string toHostPath(std::string_view logicalPath) {
    if (logicalPath.empty()) return {};
    std::string resolved;
    // Dots go first, so that with "/dev" passed through, "/dev/../etc" is judged as "/etc" and not
    // as a path under "/dev".
    if (hasDotComponent(logicalPath)) {
        bool trailing = logicalPath.back() == '/';
        resolved = normalizePath(logicalPath);
        // normalizePath strips the trailing slash, which matters to system calls because it
        // demands a folder.
        if (trailing && resolved != "/") resolved += '/';
        // The view now points into resolved, which is therefore declared outside this block.
        logicalPath = resolved;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        root = rootStorage();
        if (!root.empty() && isPassthrough(logicalPath)) return std::string(logicalPath);
    }
    std::string out = root;
    // A relative path is taken from the logical "/": with root "/srv/box", "tmp" becomes
    // "/srv/box/tmp".
    if (logicalPath.front() != '/') out += '/';
    out += logicalPath;
    return out;
}

std::optional<std::string> toLogicalPath(std::string_view hostPath) {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        root = rootStorage();
        // A passthrough folder that lies inside the root is still translated by stripping the
        // root.
        if (!root.empty() && isPassthrough(hostPath) && !underFolder(hostPath, root))
            return std::string(hostPath);
    }
    if (root.empty()) return std::string(hostPath);
    if (hostPath.size() < root.size() || hostPath.compare(0, root.size(), root) != 0)
        return std::nullopt;
    std::string_view rest = hostPath.substr(root.size());
    if (rest.empty()) return std::string("/");
    // Rejects a sibling sharing the prefix: "/srv/boxes" leaves "es" after "/srv/box".
    if (rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> canonicalHostPath(const std::string& hostPath) {
    // An embedded NUL would end the C string early and resolve a different, shorter path.
    if (hostPath.empty() || hostPath.find('\0') != std::string::npos) return std::nullopt;
    std::string real = rootRealOrEmpty(hostPath);
    if (real.empty()) return std::nullopt;
    return real;
}

// Links are resolved on the host side and the result is mapped back, so a link that leads out of
// the root gives nullopt unless its target is passed through.
std::optional<std::string> resolvingSymlinksInPath(std::string_view logicalPath) {
    std::string host = toHostPath(logicalPath);
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(host.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return toLogicalPath(out);
}

// Returns normally when the change may go ahead and aborts the process otherwise. Only the root
// counts here, the passthrough list is not consulted. Without PLATFORM_ROOT_GUARD, or with no root
// set, nothing is checked.
void guardMutation(std::string_view hostPath) {
#ifdef PLATFORM_ROOT_GUARD
    auto root = currentRoot();
    if (root.empty()) return;
    std::string absolute(hostPath);
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        std::string base = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
        // Without a working directory nothing relative can be placed: refuse it.
        absolute = base.empty() ? std::string() : base + "/" + absolute;
    }
    if (!absolute.empty()) {
        std::string canonical = canonicalParentForm(normalizePath(absolute));
        if (underFolder(canonical, root)) return;
    }
    // The view need not end in NUL, hence the explicit length.
    std::fprintf(stderr, "platform: refusing to modify %.*s outside the file-system root %s\n",
                 static_cast<int>(hostPath.size()), hostPath.data(), root.c_str());
    std::abort();
#else
    (void)hostPath;
#endif
}

}  // namespace platform
