#pragma once
// Sockets of the XPC stand-in (internal): where a service listens, connecting and listening,
// and the peer's credentials.
//
// A service named N listens on the Unix stream socket <root>/var/run/xpc/N. The folder is
// reached without following links and must belong to root (or to the listening user when not
// root) and be writable by nobody else. The socket itself is addressed through the folder's
// open descriptor ("/proc/self/fd/<fd>/N"), so no path is looked up twice.

#include <sys/types.h>

#include <string>

#include "Platform/Launchd/RootedFiles.h"
#include "Platform/XPC/XPCPeerIdentity.h"

namespace platform::xpc_detail {

inline constexpr const char* kServiceDirectory = "/var/run/xpc";

bool isValidServiceName(const std::string& name);

// The service folder; with create, missing folders are made (0755).
rooted::UniqueFd openServiceDirectory(bool create, int* err);

// A non-blocking, close-on-exec stream socket connected to the service; invalid with *err
// (ENOENT or ECONNREFUSED when nobody listens).
rooted::UniqueFd connectService(int dirFd, const std::string& name, int* err);

// A listening socket bound to the service name (a stale socket nobody listens on is replaced,
// any other file refuses). *device and *inode identify the bound socket file.
rooted::UniqueFd listenService(int dirFd, const std::string& name, dev_t* device, ino_t* inode,
                               int* err);

// Removes the socket file when it is still the one bound (device and inode match).
void removeServiceSocket(int dirFd, const std::string& name, dev_t device, ino_t inode);

// The peer's credentials (SO_PEERCRED), a pidfd of it (SO_PEERPIDFD, else pidfd_open) and its
// running executable. False only when the credentials cannot be read at all.
bool readPeerIdentity(int socketFd, XPCPeerIdentity& identity, rooted::UniqueFd& pidfd,
                      rooted::UniqueFd& executable);

// uid of the peer from SO_PEERCRED, -1 when unknown.
uid_t peerUID(int socketFd);

}  // namespace platform::xpc_detail
