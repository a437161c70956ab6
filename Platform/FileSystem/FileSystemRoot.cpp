#include "Platform/FileSystem/FileSystemRoot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Platform/Base/PathParts.h"
#include "Platform/Text/Text.h"

namespace platform {
namespace {

std::mutex& rootMutex() {
    static std::mutex m;  // guards the root (rootStorage)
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
bool underFolder(std::string_view path, std::string_view folder) {
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}
bool isPassthrough(std::string_view path) {
    for (auto& f : passthrough())
        if (underFolder(path, f)) return true;
    return false;
}
std::string currentRoot() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootStorage();
}

// Calls visit(component) for each component of path in order, empty ones (repeated or trailing
// slashes) left out, until visit returns false.
template <class Visit>
void forEachComponent(std::string_view path, Visit visit) {
    for (size_t i = 0; i < path.size();) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i && !visit(path.substr(i, j - i))) return;
        i = j;
    }
}

// True when a component is "." or "..", the only case that needs the lexical pass.
bool hasDotComponent(std::string_view path) {
    bool found = false;
    forEachComponent(path, [&](std::string_view part) {
        found = part == "." || part == "..";
        return !found;
    });
    return found;
}

std::string rootRealOrEmpty(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// ---- The volume is case-insensitive and case-preserving ---------------------------------------
// A component whose exact spelling is missing stands for the one entry of its folder that is
// equal to it under case folding of the decomposed (NFD) form. The names of a folder are kept,
// folded, while the folder is unchanged (same device, inode and modification time), so that
// repeated misses in one folder read it once.

// The key two names share exactly when they are equal under folding; names that are not UTF-8
// are their own key (no valid name folds to them).
std::string foldKey(std::string_view name) {
    bool ascii = true;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return text::foldedCase(name);
    if (!text::isValidUTF8(name)) return std::string(name);
    return text::normalizeNFD(text::foldedCase(text::normalizeNFD(name)));
}

struct FolderNames {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    // Folded key -> the names that fold to it.
    std::unordered_map<std::string, std::vector<std::string>> byKey;
    size_t count = 0;
};

constexpr size_t kMaxCachedFolders = 4096;
constexpr size_t kMaxCachedNames = 262144;

struct NameCache {
    std::mutex mutex;  // guards folders and names
    std::unordered_map<std::string, std::shared_ptr<const FolderNames>> folders;
    size_t names = 0;
};
NameCache& nameCache() {
    static NameCache cache;
    return cache;
}

bool sameFolder(const FolderNames& f, const struct stat& st) {
    return f.device == st.st_dev && f.inode == st.st_ino &&
           f.modified.tv_sec == st.st_mtim.tv_sec && f.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// A listing may be kept only when the folder's time is clearly older than the moment it was
// read: file times come from a coarse clock, and a change in the same tick would go unseen.
bool settledBefore(const struct stat& st, const struct timespec& readAt) {
    constexpr long long kMarginNanos = 50'000'000;
    long long modified =
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    long long read = static_cast<long long>(readAt.tv_sec) * 1'000'000'000LL + readAt.tv_nsec;
    return read - modified > kMarginNanos;
}

std::shared_ptr<const FolderNames> namesOf(const std::string& hostFolder, const struct stat& st) {
    NameCache& cache = nameCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.folders.find(hostFolder);
        if (it != cache.folders.end()) {
            if (sameFolder(*it->second, st)) return it->second;
            cache.names -= it->second->count;
            cache.folders.erase(it);
        }
    }
    struct timespec readAt {};
    ::clock_gettime(CLOCK_REALTIME, &readAt);
    auto names = std::make_shared<FolderNames>();
    names->device = st.st_dev;
    names->inode = st.st_ino;
    names->modified = st.st_mtim;
    if (DIR* dir = ::opendir(hostFolder.c_str())) {
        while (struct dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            names->byKey[foldKey(name)].emplace_back(name);
            ++names->count;
        }
        ::closedir(dir);
    }
    if (settledBefore(st, readAt)) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.folders.size() >= kMaxCachedFolders ||
            cache.names + names->count > kMaxCachedNames) {
            cache.folders.clear();
            cache.names = 0;
        }
        if (names->count <= kMaxCachedNames && cache.folders.emplace(hostFolder, names).second)
            cache.names += names->count;
    }
    return names;
}

// The entry of the folder a component names: its exact spelling, else the one entry equal to it
// under folding; nullptr when there is none or more than one.
const std::string* entryFor(const FolderNames& folder, const std::string& component) {
    auto it = folder.byKey.find(foldKey(component));
    if (it == folder.byKey.end()) return nullptr;
    for (const std::string& name : it->second)
        if (name == component) return &name;
    return it->second.size() == 1 ? &it->second.front() : nullptr;
}

bool isFolderAt(const std::string& host, struct stat* st) {
    return ::stat(host.empty() ? "/" : host.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// host is base + rest, base an existing folder ("" for "/"); the rest's components that are
// missing as spelt are replaced by the entries they stand for. What cannot be resolved (a
// path to be made) keeps the caller's spelling.
std::string resolveCase(const std::string& host, size_t baseLength) {
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return host;
    std::vector<std::string_view> parts;
    forEachComponent(std::string_view(host).substr(baseLength), [&](std::string_view part) {
        parts.push_back(part);
        return true;
    });
    if (parts.empty()) return host;
    const bool trailing = host.back() == '/';
    // The deepest folder that exists as spelt.
    std::vector<size_t> ends;  // ends[k]: length of the host path up to part k
    for (auto p : parts) ends.push_back(static_cast<size_t>(p.data() + p.size() - host.data()));
    size_t known = parts.size() - 1;
    std::string folder;
    while (true) {
        folder.assign(host, 0, known == 0 ? baseLength : ends[known - 1]);
        if (isFolderAt(folder, &st)) break;
        if (known == 0) return host;
        --known;
    }
    std::string out = folder;
    size_t i = known;
    for (; i < parts.size(); ++i) {
        std::string component(parts[i]);
        auto names = namesOf(out.empty() ? "/" : out, st);
        const std::string* entry = entryFor(*names, component);
        if (!entry) break;
        out += '/';
        out += *entry;
        if (i + 1 < parts.size() && !isFolderAt(out, &st)) {
            ++i;
            break;
        }
    }
    for (; i < parts.size(); ++i) {
        out += '/';
        out.append(parts[i]);
    }
    if (trailing) out += '/';
    return out;
}

#ifdef PLATFORM_ROOT_GUARD
// The canonical form of a path whose last component is kept as it is: the deepest existing
// folder above it is resolved, the rest appended lexically. Only the mutation guard asks.
std::string canonicalParentForm(const std::string& normalized) {
    if (normalized == "/") return normalized;
    const std::string last(lastComponent(normalized));
    std::string parent(parentFolder(normalized));
    std::string tail;
    while (true) {
        std::string real = rootRealOrEmpty(parent);
        if (!real.empty()) {
            if (real == "/") real.clear();
            return real + tail + "/" + last;
        }
        if (parent.empty() || parent == "/") return normalized;
        tail = "/" + std::string(lastComponent(parent)) + tail;
        parent = std::string(parentFolder(parent));
    }
}
#endif

}  // namespace

std::string normalizePath(std::string_view path) {
    std::vector<std::string_view> parts;
    forEachComponent(path, [&](std::string_view part) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (part != ".") {
            parts.push_back(part);
        }
        return true;
    });
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

bool setFileSystemRoot(const std::string& hostFolder) {
    std::string value;
    if (!hostFolder.empty() && hostFolder != "/") {
        value = rootRealOrEmpty(hostFolder);
        struct stat st;
        if (value.empty() || ::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (value == "/") value.clear();
    }
    std::lock_guard<std::mutex> lock(rootMutex());
    rootStorage() = value;
    return true;
}

void addPassthroughFolder(const std::string& hostFolder) {
    std::string value = rootRealOrEmpty(hostFolder);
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
    if (hasDotComponent(logicalPath)) {
        bool trailing = logicalPath.back() == '/';
        resolved = normalizePath(logicalPath);
        if (trailing && resolved != "/") resolved += '/';
        logicalPath = resolved;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        root = rootStorage();
        if (!root.empty() && isPassthrough(logicalPath)) return std::string(logicalPath);
    }
    std::string out = root;
    if (logicalPath.front() != '/') out += '/';
    out += logicalPath;
    return resolveCase(out, root.size());
}

std::string onDiskSpelling(const std::string& logicalPath) {
    if (logicalPath.empty() || logicalPath.front() != '/' || hasDotComponent(logicalPath))
        return logicalPath;
    const std::string host = toHostPath(logicalPath);
    struct stat st;
    if (host.empty() || ::lstat(host.c_str(), &st) != 0) return logicalPath;
    auto logical = toLogicalPath(host);
    return logical ? *logical : logicalPath;
}

std::optional<std::string> toLogicalPath(std::string_view hostPath) {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        root = rootStorage();
        if (!root.empty() && isPassthrough(hostPath) && !underFolder(hostPath, root))
            return std::string(hostPath);
    }
    if (root.empty()) return std::string(hostPath);
    if (hostPath.size() < root.size() || hostPath.compare(0, root.size(), root) != 0)
        return std::nullopt;
    std::string_view rest = hostPath.substr(root.size());
    if (rest.empty()) return std::string("/");
    if (rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> canonicalHostPath(const std::string& hostPath) {
    if (hostPath.empty() || hostPath.find('\0') != std::string::npos) return std::nullopt;
    std::string real = rootRealOrEmpty(hostPath);
    if (real.empty()) return std::nullopt;
    return real;
}

std::optional<std::string> resolvingSymlinksInPath(std::string_view logicalPath) {
    std::string host = toHostPath(logicalPath);
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(host.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return toLogicalPath(out);
}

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
    std::fprintf(stderr, "platform: refusing to modify %.*s outside the file-system root %s\n",
                 static_cast<int>(hostPath.size()), hostPath.data(), root.c_str());
    std::abort();
#else
    (void)hostPath;
#endif
}

}  // namespace platform
