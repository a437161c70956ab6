#include "Quorvex/SystemOperations.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Launchd/RootedFiles.h"

namespace quorvex {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// The components of an absolute path that is already normalised; nullopt otherwise (relative,
// NUL, "//", "." or "..", a trailing slash other than the root's own).
std::optional<std::vector<std::string>> canonicalComponents(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    if (platform::normalizePath(path) != path) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks from the file-system root to path, one component at a time relative to its parent and
// never through a link (O_PATH | O_NOFOLLOW). `check` sees the root folder (index -1) and each
// component (index i) and may refuse; the walk stops at the first refusal. Returns the last
// component's O_PATH descriptor, or -1 with errno (ELOOP for a link, EACCES for a refusal).
using ComponentCheck =
    std::function<bool(const struct stat& st, int index, size_t count, std::string* why)>;

Fd walkNoFollow(const std::vector<std::string>& parts, const ComponentCheck& check,
                std::string* why) {
    Fd cur(::open(platform::fileSystemRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return Fd();
    struct stat st {};
    if (::fstat(cur.fd, &st) != 0) return Fd();
    if (check && !check(st, -1, parts.size(), why)) {
        errno = EACCES;
        return Fd();
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        Fd next(::openat(cur.fd, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return Fd();
        if (::fstat(next.fd, &st) != 0) return Fd();
        if (S_ISLNK(st.st_mode)) {
            if (why) *why = "a symbolic link is on the way";
            errno = ELOOP;
            return Fd();
        }
        if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return Fd();
        }
        if (check && !check(st, static_cast<int>(i), parts.size(), why)) {
            errno = EACCES;
            return Fd();
        }
        cur = std::move(next);
    }
    return cur;
}

// The groups the kernel would give a process of this account.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    std::vector<gid_t> groups{gid};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return groups;
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    if (::getgrouplist(found->pw_name, gid, list.data(), &n) < 0) {
        list.resize(static_cast<size_t>(n));
        if (::getgrouplist(found->pw_name, gid, list.data(), &n) < 0) return groups;
    }
    list.resize(static_cast<size_t>(n));
    for (gid_t g : list)
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    return groups;
}

// The permission bits (r=4, w=2, x=1) that apply to the client for an item.
unsigned classBits(const struct stat& st, const ClientContext& client,
                   const std::vector<gid_t>& groups) {
    if (st.st_uid == client.uid) return (st.st_mode >> 6) & 7;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
        return (st.st_mode >> 3) & 7;
    return st.st_mode & 7;
}

bool validClient(const ClientContext& client) {
    return client.uid != static_cast<uid_t>(-1) && client.gid != static_cast<gid_t>(-1);
}

}  // namespace

// --- the reply ---------------------------------------------------------------------------

platform::PlistDict makeOperationReply(bool ok, platform::PlistDict resultMap,
                                       std::int64_t moduleIndex) {
    platform::PlistArray result;
    result.emplace_back(ok);
    result.emplace_back(std::move(resultMap));
    result.emplace_back(static_cast<platform::Int64>(moduleIndex));
    platform::PlistDict reply;
    reply.set("result", platform::PlistValue(std::move(result)));
    return reply;
}

// --- checks ------------------------------------------------------------------------------

bool clientMayReadFile(const std::string& path, const ClientContext& client) {
    if (!validClient(client)) return false;
    auto parts = canonicalComponents(path);
    if (!parts || parts->empty()) return false;
    bool root = client.uid == 0;
    std::vector<gid_t> groups = root ? std::vector<gid_t>{} : groupsOf(client.uid, client.gid);
    // The root folder itself stands for "/", which everyone may search; a test root lies in a
    // private temporary folder.
    auto check = [&](const struct stat& st, int index, size_t count, std::string*) {
        if (index < 0) return true;
        bool last = static_cast<size_t>(index) + 1 == count;
        if (last) return S_ISREG(st.st_mode) && (root || (classBits(st, client, groups) & 4));
        return root || (classBits(st, client, groups) & 1) != 0;
    };
    return walkNoFollow(*parts, check, nullptr).ok();
}

bool isTrustedTool(const std::string& path, std::string* why) {
    auto parts = canonicalComponents(path);
    if (!parts || parts->empty()) {
        if (why) *why = "the tool path is not an absolute normalised path: " + path;
        return false;
    }
    auto check = [&](const struct stat& st, int index, size_t count, std::string* w) {
        bool last = index >= 0 && static_cast<size_t>(index) + 1 == count;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
            if (w) *w = "not owned by root, or writable by group or others, on the way to";
            return false;
        }
        if (last && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))) {
            if (w) *w = "not an executable file";
            return false;
        }
        return true;
    };
    std::string reason;
    Fd fd = walkNoFollow(*parts, check, &reason);
    if (!fd.ok()) {
        if (why) *why = reason.empty() ? "the tool cannot be found: " + path : reason + ": " + path;
        return false;
    }
    return true;
}

std::optional<platform::PlistDict> trustedSettings(const std::string& path, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text + ": " + path;
        return std::nullopt;
    };
    auto parts = canonicalComponents(path);
    if (!parts || parts->empty())
        return refuse("the settings path is not an absolute normalised path");
    auto check = [](const struct stat& st, int index, size_t count, std::string* w) {
        bool last = index >= 0 && static_cast<size_t>(index) + 1 == count;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
            if (w) *w = "not owned by root, or writable by group or others, on the way to";
            return false;
        }
        if (last && !S_ISREG(st.st_mode)) {
            if (w) *w = "not a regular file";
            return false;
        }
        return true;
    };
    std::string reason;
    Fd at = walkNoFollow(*parts, check, &reason);
    if (!at.ok()) {
        if (errno == ENOENT) return platform::PlistDict();  // no settings: the defaults hold
        return refuse(reason.empty() ? "the settings file cannot be reached" : reason);
    }
    // The very file the walk checked, opened for reading through its descriptor.
    Fd file(::open(("/proc/self/fd/" + std::to_string(at.fd)).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat walked {
    }, opened{};
    if (!file.ok() || ::fstat(at.fd, &walked) != 0 || ::fstat(file.fd, &opened) != 0 ||
        walked.st_dev != opened.st_dev || walked.st_ino != opened.st_ino)
        return refuse("the settings file cannot be opened");
    constexpr size_t kMaxSettings = 1 << 20;
    std::string bytes;
    if (!platform::rooted::readAll(file.fd, bytes, kMaxSettings))
        return refuse("the settings file cannot be read");
    auto value = platform::parsePlist(bytes);
    if (!value || !value->asDict()) return refuse("the settings file holds no dictionary");
    return *value->asDict();
}

// --- the service object --------------------------------------------------------------------

struct SystemOperations::Background {
    std::mutex m;
    std::vector<platform::Process> processes;
};

SystemOperations::SystemOperations(SystemOperationSettings settings)
    : settings_(std::move(settings)), background_(std::make_shared<Background>()) {
    if (!settings_.diskArbitration)
        settings_.diskArbitration = std::make_shared<platform::SystemDiskArbitration>();
}

void SystemOperations::log(const std::string& line) const {
    if (settings_.systemLog)
        settings_.systemLog(line);
    else
        ::syslog(LOG_NOTICE, "%s", line.c_str());
}

platform::DiskArbitration& SystemOperations::diskArbitration() const {
    return *settings_.diskArbitration;
}

bool SystemOperations::startInBackground(const std::string& tool,
                                         const std::vector<std::string>& arguments,
                                         std::string* why) {
    platform::Pipe pipe;
    platform::Process process;
    process.setLaunchPath(tool);
    process.setArguments(arguments);
    process.setStandardOutput(pipe);
    platform::Error error;
    if (!process.launch(&error)) {
        if (why) *why = error.localizedDescription;
        return false;
    }
    // Drained on the pipe's reader thread until the tool closes it; the process object reaps
    // the child on its own.
    pipe.fileHandleForReading().setReadabilityHandler(
        [](platform::FileHandle& handle) { (void)handle.availableData(); });
    std::lock_guard<std::mutex> lock(background_->m);
    auto& list = background_->processes;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const platform::Process& p) { return !p.isRunning(); }),
               list.end());
    list.push_back(process);
    return true;
}

void SystemOperations::waitForBackgroundTools() {
    std::vector<platform::Process> list;
    {
        std::lock_guard<std::mutex> lock(background_->m);
        list.swap(background_->processes);
    }
    for (auto& p : list) p.waitUntilExit();
}

// --- Wi-Fi ---------------------------------------------------------------------------------

void SystemOperations::getWIFIInfo(const OperationReply& reply, std::int64_t moduleIndex) {
    platform::PlistDict map;
    platform::PlistDict prefs = platform::dictionaryContentsOf(settings_.airportPreferences);
    const platform::PlistValue* known = prefs.find("KnownNetworks");
    if (known && known->isDict()) {
        platform::Int64 n = 0;
        for (const auto& [id, record] : *known->asDict()) {
            (void)id;
            platform::Int64 number = n++;
            const platform::PlistDict* r = record.asDict();
            if (!r) continue;
            platform::PlistArray value{platform::PlistValue(number)};
            const platform::PlistValue* ssid = r->find("SSIDString");
            map.set(ssid && ssid->isString() ? *ssid->asString() : std::string(), value);
            const platform::PlistValue* list = r->find("BSSIDList");
            if (!list || !list->isArray()) continue;
            for (const auto& element : *list->asArray()) {
                const platform::PlistDict* e = element.asDict();
                if (!e) continue;
                const platform::PlistValue* bssid = e->find("LEAKY_AP_BSSID");
                map.set(bssid && bssid->isString() ? *bssid->asString() : std::string(), value);
            }
        }
    }
    reply(makeOperationReply(true, std::move(map), moduleIndex));
}

// --- DNS -----------------------------------------------------------------------------------

void SystemOperations::flushDNS(const OperationReply& reply, std::int64_t moduleIndex) {
    // A step succeeds when the tool ran, exited with 0 and printed nothing; a failing one names
    // itself in the map by what it printed, or "Error" when that is nothing or not text.
    auto step = [](const std::string& tool, const std::vector<std::string>& args,
                   std::string* failure) {
        platform::ProcessResult r = platform::runProcess(tool, args);
        if (r.launched && r.status == 0 && r.output.empty()) return true;
        bool text = !r.output.empty() && platform::text::isValidUTF8(r.output);
        *failure = text ? r.output : "Error";
        return false;
    };
    std::string failure;
    bool ok = step(settings_.dscacheutil, {"-flushcache"}, &failure) &&
              step(settings_.killall, {"-HUP", "mDNSResponder"}, &failure);
    platform::PlistDict map;
    if (!ok) map.set(failure, platform::PlistArray{});
    reply(makeOperationReply(ok, std::move(map), moduleIndex));
}

// --- trash listing -------------------------------------------------------------------------

namespace {

// Lists everything below an open folder into map, without following links and without
// entering other devices. An explicit stack keeps a deep tree from exhausting the call stack.
void listFolder(int folderFd, const std::string& folderPath, const platform::PlistArray& value,
                platform::PlistDict& map) {
    struct Frame {
        Fd fd;
        std::string path;  // ends in "/"
    };
    struct stat rootStat {};
    if (::fstat(folderFd, &rootStat) != 0) return;
    std::vector<Frame> stack;
    stack.push_back({Fd(::dup(folderFd)), folderPath + "/"});
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        if (!frame.fd.ok()) continue;
        std::vector<std::string> names;
        if (platform::DirectoryEnumerator::readNames(frame.fd.fd, names) != 0) continue;
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(frame.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string path = frame.path + name;
            // Reply keys must be text; a name that is not cannot be named to the client.
            if (!platform::text::isValidUTF8(name)) continue;
            if (!S_ISDIR(st.st_mode)) {
                map.set(path, value);
                continue;
            }
            map.set(path + "/", value);
            if (st.st_dev != rootStat.st_dev) continue;
            Fd child(::openat(frame.fd.fd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.ok()) stack.push_back({std::move(child), path + "/"});
        }
    }
}

enum class TrashFolder { usable, missing, refused };

// The folder must be "<mounted volume>/.Trashes/<uid of the client>", reached without links
// and owned by the client: the listing runs as root and must not show anyone else's names.
TrashFolder openTrashFolder(const std::string& key, const ClientContext& client, Fd* out) {
    if (!validClient(client)) return TrashFolder::refused;
    std::string path = key;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto parts = canonicalComponents(path);
    if (!parts || parts->size() < 2) return TrashFolder::refused;
    if ((*parts)[parts->size() - 1] != std::to_string(client.uid) ||
        (*parts)[parts->size() - 2] != ".Trashes")
        return TrashFolder::refused;
    std::string volume = path.substr(0, path.size() - parts->back().size() - 10);
    if (volume.empty()) volume = "/";
    if (!platform::mountedVolumeAt(volume)) return TrashFolder::refused;
    Fd fd = walkNoFollow(*parts, {}, nullptr);
    if (!fd.ok()) return errno == ENOENT ? TrashFolder::missing : TrashFolder::refused;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != client.uid)
        return TrashFolder::refused;
    Fd dir(::openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return TrashFolder::refused;
    *out = std::move(dir);
    return TrashFolder::usable;
}

}  // namespace

void SystemOperations::getUSBTrashInfo(const OperationFolders& folder, const ClientContext& client,
                                       const OperationReply& reply, std::int64_t moduleIndex) {
    bool ok = true;
    platform::PlistDict map;
    for (const auto& [key, numbers] : folder) {
        if (numbers.empty()) {
            ok = false;
            continue;
        }
        Fd dir;
        switch (openTrashFolder(key, client, &dir)) {
            case TrashFolder::missing:
                continue;
            case TrashFolder::refused:
                ok = false;
                continue;
            case TrashFolder::usable:
                break;
        }
        std::string path = key;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        listFolder(dir.fd, path, platform::PlistArray{platform::PlistValue(numbers.front())}, map);
    }
    reply(makeOperationReply(ok, std::move(map), moduleIndex));
}

}  // namespace quorvex
