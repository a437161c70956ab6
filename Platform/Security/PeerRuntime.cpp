#include "Platform/Security/PeerRuntime.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Launchd/XPCSocket.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {
namespace {

// /proc files of a process are small; these bounds only stop a runaway read.
constexpr std::size_t kMaxEnvironment = std::size_t(8) << 20;
constexpr std::size_t kMaxMaps = std::size_t(32) << 20;

bool setPeerWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool readProcFile(int dir, const char* name, std::string& out, std::size_t limit) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    auto read = readAll(fd.get(), limit);
    if (!read) return false;
    out = std::move(*read);
    return true;
}

bool ownedByTrusted(const struct stat& st) {
    uid_t self = ::geteuid();
    bool owner = st.st_uid == 0 || (self != 0 && st.st_uid == self);
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A mapped file other than the executable: root's, in a folder of root's, both closed to
// others, and still the file that is mapped.
bool trustedLibrary(const std::string& path, dev_t device, ino_t inode) {
    if (path.empty() || path.front() != '/') return false;
    UniqueFd file(openWithoutLinks(path, O_PATH));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev != device || st.st_ino != inode || !ownedByTrusted(st)) return false;
    UniqueFd dir(openWithoutLinks(std::string(parentFolder(path)), O_PATH | O_DIRECTORY));
    return dir && ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && ownedByTrusted(st);
}

bool checkEnvironment(const std::string& environment, std::string* why) {
    std::size_t start = 0;
    while (start < environment.size()) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(start, 3, "LD_") == 0) {
            std::size_t eq = environment.find('=', start);
            std::string name = environment.substr(start, std::min(eq, end) - start);
            return setPeerWhy(why, "the client runs with the loader variable " + name);
        }
        start = end + 1;
    }
    return true;
}

bool checkTracer(const std::string& status, std::string* why) {
    std::size_t at = status.find("\nTracerPid:");
    if (at == std::string::npos) return setPeerWhy(why, "the client's tracer is unknown");
    long tracer = std::strtol(status.c_str() + at + 11, nullptr, 10);
    if (tracer != 0)
        return setPeerWhy(why, "the client is traced by process " + std::to_string(tracer));
    return true;
}

// The numbers after `key` ("\nUid:", "\nGid:", "\nGroups:") on its line of a status file.
std::vector<unsigned long> statusIds(const std::string& status, const char* key) {
    std::vector<unsigned long> ids;
    std::size_t at = status.find(key);
    if (at == std::string::npos) return ids;
    const char* p = status.c_str() + at + std::strlen(key);
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') break;
        char* end = nullptr;
        ids.push_back(std::strtoul(p, &end, 10));
        p = end;
    }
    return ids;
}

bool holds(const std::vector<unsigned long>& ids, unsigned long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether the account of the process whose status this is (any of its uids, gids and groups)
// can read the program's file: by its mode, as its owner (who may make it readable whenever it
// likes), or perhaps through an access list, which counts as readable unread.
bool programReadableByAccount(int executable, const std::string& status, bool* readable) {
    struct stat st;
    const auto uids = statusIds(status, "\nUid:");
    auto gids = statusIds(status, "\nGid:");
    const auto groups = statusIds(status, "\nGroups:");
    gids.insert(gids.end(), groups.begin(), groups.end());
    if (executable < 0 || ::fstat(executable, &st) != 0 || uids.empty() || gids.empty())
        return false;
    *readable = holds(uids, st.st_uid) || (st.st_mode & S_IROTH) != 0 ||
                ((st.st_mode & S_IRGRP) != 0 && holds(gids, st.st_gid)) ||
                ::fgetxattr(executable, "system.posix_acl_access", nullptr, 0) >= 0;
    return true;
}

bool checkProgramUnreadable(int executable, const std::string& status, std::string* why) {
    bool readable = true;
    if (!programReadableByAccount(executable, status, &readable))
        return setPeerWhy(why, "the client's program cannot be examined");
    if (readable) return setPeerWhy(why, kReadableProgramReason);
    return true;
}

bool checkMappings(const std::string& maps, dev_t exeDevice, ino_t exeInode, std::string* why) {
    std::map<std::pair<dev_t, ino_t>, bool> judged;
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string::npos) end = maps.size();
        std::string line = maps.substr(start, end - start);
        start = end + 1;
        // "start-end perms offset major:minor inode   path"
        char perms[8] = {};
        unsigned long long offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%*s %7s %llx %x:%x %llu %n", perms, &offset, &major, &minor,
                        &inode, &pathAt) < 5)
            return setPeerWhy(why, "the client's mappings cannot be read");
        if (perms[2] != 'x') continue;
        std::string path = pathAt > 0 ? line.substr(static_cast<std::size_t>(pathAt)) : "";
        if (inode == 0) {
            // The signed programs make no code at run time: code in anonymous memory was put
            // there by something else. The kernel's own pages are no one's.
            if (path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]") continue;
            return setPeerWhy(why, "the client runs code from anonymous memory");
        }
        dev_t device = makedev(major, minor);
        if (device == exeDevice && inode == exeInode) continue;
        auto key = std::make_pair(device, static_cast<ino_t>(inode));
        auto found = judged.find(key);
        if (found == judged.end()) {
            found = judged.emplace(key, trustedLibrary(path, device, key.second)).first;
            if (!found->second)
                return setPeerWhy(why, "the client runs code from \"" + path +
                                           "\", which is neither its own nor a system file");
        }
    }
    return true;
}

// Read while the pidfd names the pid, so the answer is that process's.
bool notDumpable(int procDir, int pidfd, pid_t pid) {
    struct stat st;
    return ::fstatat(procDir, "environ", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0 &&
           xpc_detail::pidfdNamesPid(pidfd, pid);
}

}  // namespace

bool peerCanBeChangedByOthers(const XPCConnection& connection) {
    auto peer = connection.peerIdentity();
    int pidfd = connection.peerProcessDescriptor();
    if (!peer || peer->pid <= 0 || pidfd < 0 || peer->uid == 0) return false;
    UniqueFd dir(
        ::open(("/proc/" + std::to_string(peer->pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !dir || !notDumpable(dir.get(), pidfd, peer->pid);
}

bool peerProgramIsReadableByItsAccount(const XPCConnection& connection) {
    auto peer = connection.peerIdentity();
    int pidfd = connection.peerProcessDescriptor();
    if (!peer || peer->pid <= 0 || pidfd < 0 || peer->uid == 0) return false;
    UniqueFd dir(
        ::open(("/proc/" + std::to_string(peer->pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string status;
    bool readable = false;
    return dir && readProcFile(dir.get(), "status", status, kMaxEnvironment) &&
           xpc_detail::pidfdNamesPid(pidfd, peer->pid) &&
           programReadableByAccount(connection.peerExecutableDescriptor(), status, &readable) &&
           readable;
}

int openWithoutLinks(const std::string& path, int flags) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
    return ::open(path.c_str(), flags);
}

bool peerRuntimeIsSealed(const XPCConnection& connection, std::string* why) {
    auto peer = connection.peerIdentity();
    int pidfd = connection.peerProcessDescriptor();
    if (!peer || peer->pid <= 0 || pidfd < 0 || peer->executablePath.empty())
        return setPeerWhy(why, "the client's process is unknown");
    UniqueFd dir(
        ::open(("/proc/" + std::to_string(peer->pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opened while the pidfd's process holds the pid: the folder is that process's.
    if (!dir || !xpc_detail::pidfdNamesPid(pidfd, peer->pid))
        return setPeerWhy(why, "the client's process has gone");
    // A process its own account may read and write the memory of (/proc/<pid>/mem) runs what
    // that account's other programs like: the kernel shows it as the owner of the process's
    // files, root when the process is not dumpable. Root's own processes are root's.
    if (peer->uid != 0 && !notDumpable(dir.get(), pidfd, peer->pid))
        return setPeerWhy(why, kChangeableClientReason);
    std::string text;
    if (!readProcFile(dir.get(), "environ", text, kMaxEnvironment))
        return setPeerWhy(why, "the client's environment cannot be read");
    if (!checkEnvironment(text, why)) return false;
    if (!readProcFile(dir.get(), "status", text, kMaxEnvironment))
        return setPeerWhy(why, "the client's status cannot be read");
    if (!checkTracer(text, why)) return false;
    // A program its account can read is dumpable from its exec until its first instruction
    // makes it not: what that account's programs opened in that window still reaches it.
    if (peer->uid != 0 && !checkProgramUnreadable(connection.peerExecutableDescriptor(), text, why))
        return false;
    if (!readProcFile(dir.get(), "maps", text, kMaxMaps))
        return setPeerWhy(why, "the client's mappings cannot be read");
    if (!checkMappings(text, peer->executableDevice, peer->executableInode, why)) return false;
    if (why) why->clear();
    return true;
}

}  // namespace platform
