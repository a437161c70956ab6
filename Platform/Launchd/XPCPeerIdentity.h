#pragma once
// Who is at the other end of an XPC connection, read from the socket itself.

#include <sys/types.h>

#include <string>

namespace platform {

struct XPCPeerIdentity {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Host path of the executable running in the peer, from the opened /proc/<pid>/exe; "" when
    // it could not be opened or not be tied to the peer (see boundByPidfd).
    std::string executablePath;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    // True when the kernel handed out the peer's pidfd (SO_PEERPIDFD) and the executable was
    // opened while that pidfd showed the process still running: a reused pid cannot pass
    // another program off as the peer. Without SO_PEERPIDFD the pidfd is opened by pid after
    // the fact, the executable is still filled in, and this stays false.
    bool boundByPidfd = false;
};

}  // namespace platform
