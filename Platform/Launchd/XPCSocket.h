#pragma once
// Sockets of the XPC stand-in (internal): where a service listens, connecting and listening,
// and the peer's credentials.
//
// A service named N listens on the Unix stream socket <root>/var/run/xpc/N. The folder is
// reached without following links and must belong to root (or to the listening user when not
// root) and be writable by nobody else. The socket itself is addressed through the folder's
// open descriptor ("/proc/self/fd/<fd>/N"), so no path is looked up twice.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Launchd/RootedFiles.h"
#include "Platform/Launchd/XPCPeerIdentity.h"

namespace platform::xpc_detail {

inline constexpr const char* kServiceDirectory = "/var/run/xpc";

bool isValidServiceName(const std::string& name);

// The service folder; with create, missing folders are made (0755).
Result<UniqueFd> openServiceDirectory(bool create);

// A non-blocking, close-on-exec stream socket connected to the service (ENOENT or ECONNREFUSED
// when nobody listens).
Result<UniqueFd> connectService(int dirFd, const std::string& name);

// A listening socket bound to the service name (a stale socket nobody listens on is replaced,
// any other file refuses), with the device and inode of the bound socket file.
struct ServiceSocket {
    UniqueFd socket;
    dev_t device = 0;
    ino_t inode = 0;
};
Result<ServiceSocket> listenService(int dirFd, const std::string& name);

// Removes the socket file when it is still the one bound (device and inode match).
void removeServiceSocket(int dirFd, const std::string& name, dev_t device, ino_t inode);

// A listening socket that takes no new connections: a connect, even one that found the name
// before it was removed, is refused (ECONNREFUSED), while those the kernel queued before can
// still be accepted. The socket then reads as ready for good.
void stopTakingConnections(int listeningFd);

// What the accepting thread reads of a peer, and nothing more: its credentials (SO_PEERCRED)
// and a pidfd of it (SO_PEERPIDFD, else pidfd_open; *fromKernel says which). Neither can be
// made to wait by the peer. Fails only when the credentials cannot be read.
Result<void> readPeerCredentials(int socketFd, XPCPeerIdentity& identity, UniqueFd& pidfd,
                                 bool* fromKernel);

// Opens the peer's running executable (/proc/<pid>/exe) and, when the pidfd still names the
// pid afterwards, fills in its path, device and inode. A probe: the peer's file system may
// make the open wait, so it runs under a deadline (XPCProbe.h).
void identifyExecutable(XPCPeerIdentity& identity, int pidfd, bool fromKernel,
                        UniqueFd& executable);

// readPeerCredentials, then identifyExecutable (a client looking at its server).
Result<void> readPeerIdentity(int socketFd, XPCPeerIdentity& identity, UniqueFd& pidfd,
                              UniqueFd& executable);

// True while the peer still runs, under its pid, the executable it was identified with: a
// statx of /proc/<pid>/exe (no open) gives that device and inode, then the pidfd still names
// the pid. An exec of another program shows; an exec of the same one again does not (the
// greeting's nonce keeps what such a program writes from being taken for the peer's).
bool peerStillRunsExecutable(const XPCPeerIdentity& identity, int pidfd);

// True while the pidfd's process runs under this pid.
bool pidfdNamesPid(int pidfd, pid_t pid);

// True when the process of this pid is in this process's user and pid namespaces (the device
// and inode of /proc/<pid>/ns/user and ns/pid equal our own), read while the pidfd still names
// that pid. A sender may name another pid in its credentials only inside a pid namespace that
// its own user namespace owns: a peer in ours cannot have a child speak for it.
bool peerSharesNamespaces(pid_t pid, int pidfd);

// Makes the kernel attach the sender's credentials to every byte written to or read from the
// socket (SO_PASSCRED): a reader then gets no bytes of two senders in one read.
Result<void> passCredentials(int socketFd);

// What one read of a socket gave: the byte count (0 at the end) and, from receiveWithSender,
// the credentials of the bytes' sender (pid 0 when the kernel attached none).
struct Received {
    std::size_t count = 0;
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// A recv that does not wait (EAGAIN when nothing is there), with the sender's credentials.
Result<Received> receiveWithSender(int socketFd, char* buffer, std::size_t size);
// The same without the credentials.
Result<Received> receive(int socketFd, char* buffer, std::size_t size);

// uid of the peer from SO_PEERCRED, -1 when unknown.
uid_t peerUID(int socketFd);

}  // namespace platform::xpc_detail
