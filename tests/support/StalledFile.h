#pragma once
// A file whose pages the kernel never gets: it lies on a FUSE file system of this account's own,
// mounted in a user namespace made for it, whose server answers everything but reads. A page of
// it mapped and touched stays locked in the kernel until the server is ended, and every reader of
// that page waits meanwhile, root's included: what any local account can do where unprivileged
// user namespaces and the FUSE device are open to it.
//
// Nothing here outlives its use: the server is the only holder of the FUSE device, so ending it
// aborts the connection and every waiter gets an error; it ends itself when the process that
// made the file exits, and after ten minutes in any case, so a test that died cannot leave a
// page held.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

struct StalledFile {
    int fd = -1;              // the file, open for reading, `size` bytes long
    pid_t server = -1;        // the FUSE server
    int reads = -1;           // each read the server was asked: offset and size, two uint64_t
    unsigned connection = 0;  // the connection's number under /sys/fs/fuse/connections
    std::string error;        // why there is none (no user namespace, no FUSE device)
};

// `device`: a FUSE device node this account may open; `mountPoint`: an empty folder it owns.
// Forks; call it from a process with one thread.
StalledFile openStalledFile(const std::string& device, const std::string& mountPoint,
                            std::uint64_t size);

// Waits up to `seconds` until the server has been asked for every byte of [0, size): each page
// of it is then locked. False on a time-out.
bool awaitReadsCovering(const StalledFile& file, std::uint64_t size, int seconds);

// Aborts the connection (every waiter on the file gets an error) by ending the server, and
// through the FUSE control file system where it is mounted. Any process may do this that may
// signal the server.
void abortStalledFile(pid_t server, unsigned connection);

}  // namespace testsupport
