#include "Platform/Launchd/XPCSocket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/FileSystem/FileSystemRoot.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::xpc_detail {
namespace {

bool makeAddress(int dirFd, const std::string& name, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int connectRetrying(int fd, const sockaddr_un& addr, socklen_t len) {
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool pidfdAlive(int pidfd) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
    (void)pidfd;
    return false;
#endif
}

// The pid a pidfd refers to, from its fdinfo; -1 when unknown or the process has been reaped.
pid_t pidOfPidfd(int pidfd) {
    std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    size_t at = text.find("\nPid:");
    if (at == std::string::npos) return -1;
    long value = std::strtol(text.c_str() + at + 5, nullptr, 10);
    return value > 0 ? static_cast<pid_t>(value) : -1;
}

}  // namespace

bool isValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 80) return false;
    if (name == "." || name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

Result<UniqueFd> openServiceDirectory(bool create) {
    return rooted::openDirectory(kServiceDirectory, create);
}

Result<UniqueFd> connectService(int dirFd, const std::string& name) {
    const char* call = "cannot connect to service";
    sockaddr_un addr;
    socklen_t len;
    if (!isValidServiceName(name) || !makeAddress(dirFd, name, addr, len))
        return systemError(EINVAL, call, name);
    // The socket file itself must be a socket, not a link to one somewhere else.
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno, call, name);
    if (!S_ISSOCK(st.st_mode)) return systemError(ECONNREFUSED, call, name);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return systemError(errno, call, name);
    // Before connecting: what is written before the server accepts carries our credentials too.
    (void)passCredentials(fd.get());
    if (int e = connectRetrying(fd.get(), addr, len)) return systemError(e, call, name);
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    return fd;
}

Result<ServiceSocket> listenService(int dirFd, const std::string& name) {
    const char* call = "cannot listen as service";
    sockaddr_un addr;
    socklen_t len;
    if (!isValidServiceName(name) || !makeAddress(dirFd, name, addr, len))
        return systemError(EINVAL, call, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) return systemError(EEXIST, call, name);
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connectRetrying(probe.get(), addr, len) == 0)
            return systemError(EADDRINUSE, call, name);
        guardMutationAt(dirFd, name);
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    ServiceSocket bound;
    bound.socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!bound.socket) return systemError(errno, call, name);
    guardMutationAt(dirFd, name);
    if (::bind(bound.socket.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(bound.socket.get(), 64) != 0)
        return systemError(errno, call, name);
    // Anyone may connect; the listener's delegate decides whom it accepts. The folder is
    // writable by its owner only, so the name cannot have been swapped since the bind.
    ::fchmodat(dirFd, name.c_str(), 0666, 0);
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno, call, name);
    bound.device = st.st_dev;
    bound.inode = st.st_ino;
    return bound;
}

void removeServiceSocket(int dirFd, const std::string& name, dev_t device, ino_t inode) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_dev != device || st.st_ino != inode) return;
    guardMutationAt(dirFd, name);
    ::unlinkat(dirFd, name.c_str(), 0);
}

void stopTakingConnections(int listeningFd) {
    // A Unix listening socket shut for reading refuses connects under the same lock that
    // queues them, so none slips in after this returns.
    ::shutdown(listeningFd, SHUT_RD);
}

uid_t peerUID(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return uid_t(-1);
    return cred.uid;
}

Result<void> readPeerCredentials(int socketFd, XPCPeerIdentity& identity, UniqueFd& pidfd,
                                 bool* fromKernel) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return systemError(errno, "cannot read the peer's credentials");
    identity = XPCPeerIdentity{};
    identity.pid = cred.pid;
    identity.uid = cred.uid;
    identity.gid = cred.gid;
    *fromKernel = false;
    if (cred.pid <= 0) return {};
    // The kernel's own pidfd of the process that connected, when it offers one; otherwise one
    // opened by pid now, which is only as good as the pid still being that process's.
    int raw = -1;
    len = sizeof raw;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && raw >= 0) {
        pidfd.reset(raw);
        ::fcntl(raw, F_SETFD, FD_CLOEXEC);
        *fromKernel = true;
    } else {
        pidfd.reset(pidfdOpen(cred.pid));
    }
    return {};
}

void identifyExecutable(XPCPeerIdentity& identity, int pidfd, bool fromKernel,
                        UniqueFd& executable) {
    if (identity.pid <= 0) return;
    UniqueFd file(
        ::open(("/proc/" + std::to_string(identity.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return;
    // Opened while the pidfd's process still runs under that pid: the file is its executable.
    if (!pidfdNamesPid(pidfd, identity.pid)) return;
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return;
    identity.executablePath = hostPathOf(file.get());
    identity.executableDevice = st.st_dev;
    identity.executableInode = st.st_ino;
    identity.boundByPidfd = fromKernel;
    executable = std::move(file);
}

Result<void> readPeerIdentity(int socketFd, XPCPeerIdentity& identity, UniqueFd& pidfd,
                              UniqueFd& executable) {
    bool fromKernel = false;
    PLATFORM_TRY_OK(readPeerCredentials(socketFd, identity, pidfd, &fromKernel));
    identifyExecutable(identity, pidfd.get(), fromKernel, executable);
    return {};
}

bool peerStillRunsExecutable(const XPCPeerIdentity& identity, int pidfd) {
    if (identity.pid <= 0 || pidfd < 0 || identity.executablePath.empty()) return false;
    // A path statx opens nothing, and with DONT_SYNC a file system of the peer's is not asked
    // for fresh attributes: the peer cannot make this wait.
    const std::string exe = "/proc/" + std::to_string(identity.pid) + "/exe";
    auto facts = statxAt(AT_FDCWD, exe.c_str(), AT_STATX_DONT_SYNC);
    if (!facts || facts->device != identity.executableDevice ||
        facts->inode != identity.executableInode)
        return false;
    // Last: the pid still names the process the pidfd holds.
    return pidfdNamesPid(pidfd, identity.pid);
}

bool pidfdNamesPid(int pidfd, pid_t pid) {
    return pidfd >= 0 && pid > 0 && pidfdAlive(pidfd) && pidOfPidfd(pidfd) == pid;
}

bool peerSharesNamespaces(pid_t pid, int pidfd) {
    if (pid <= 0 || pidfd < 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid) + "/ns/";
    for (const char* kind : {"user", "pid"}) {
        struct stat own, theirs;
        if (::stat((std::string("/proc/self/ns/") + kind).c_str(), &own) != 0) return false;
        if (::stat((proc + kind).c_str(), &theirs) != 0) return false;
        if (own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino) return false;
    }
    // Last: what was read is that of the process the pidfd holds.
    return pidfdNamesPid(pidfd, pid);
}

Result<void> passCredentials(int socketFd) {
    int on = 1;
    if (::setsockopt(socketFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return systemError(errno, "cannot ask for the senders' credentials");
    return {};
}

Result<Received> receive(int socketFd, char* buffer, std::size_t size) {
    ssize_t n = ::recv(socketFd, buffer, size, MSG_DONTWAIT);
    if (n < 0) return systemError(errno, "cannot read from the socket");
    Received got;
    got.count = static_cast<std::size_t>(n);
    return got;
}

Result<Received> receiveWithSender(int socketFd, char* buffer, std::size_t size) {
    Received got;
    iovec io{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socketFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return systemError(errno, "cannot read from the socket");
    got.count = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            got.pid = cred.pid;
            got.uid = cred.uid;
            got.gid = cred.gid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are no part of the protocol: close whatever was passed.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                UniqueFd(fd).reset();
            }
        }
    }
    // Passed descriptors that did not fit were dropped by the kernel.
    return got;
}

}  // namespace platform::xpc_detail
