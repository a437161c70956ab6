/*
 * Makes a file whose reads stay unanswered, by serving it from a small FUSE file system. A forked
 * child enters its own user and mount namespaces, mounts the file system, forks the server, opens
 * the file and sends the descriptor back over a socket. The server reports each requested range on
 * a pipe, from which awaitReadsCovering learns that the wanted pages are being waited for.
 * abortStalledFile ends the connection and the server, and openStalledFile uses it too when its
 * setup fails.
 */
#include "tests/support/StalledFile.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace testsupport {
namespace {

constexpr const char* kFileName = "file";
// FUSE reserves node 1 for the root folder, so the one file takes the next number.
constexpr std::uint64_t kFileNode = 2;
constexpr unsigned kServerLifetime = 600;

// What the namespace's process tells the caller: the server's pid first, then the file (its
// descriptor passed along) or the step that failed.
struct Note {
    int step = 0;  // 0: done; otherwise an index into kSteps
    int error = 0;
    pid_t server = -1;
    unsigned connection = 0;
};
// Indexed by Note::step, so the order must match the numbers makeFile gives to fail: fail(5) reads
// "the FUSE file system could not be mounted".
const char* const kSteps[] = {
    "",
    "a user namespace could not be made",
    "the user namespace's maps could not be written",
    "the mounts could not be made private",
    "the FUSE device could not be opened",
    "the FUSE file system could not be mounted",
    "the server could not be started",
    "the file could not be opened",
};

bool writeText(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text goes in one write, as the kernel requires for the uid and gid maps.
    const ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == ssize_t(std::strlen(text));
}

void sendNote(int channel, const Note& note, int fd = -1) {
    iovec iov{const_cast<Note*>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The descriptor travels as ancillary data, and the kernel installs a copy of it in the
    // receiving process. Without one, the control fields stay empty.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ::sendmsg(channel, &msg, MSG_NOSIGNAL);
}

// One note, waiting up to `seconds`; false at the end or on a time-out.
bool receiveNote(int channel, Note& note, int& fd, int seconds) {
    pollfd p{channel, POLLIN, 0};
    // A closed peer also wakes poll; recvmsg then returns 0 and the size test below gives false.
    if (::poll(&p, 1, seconds * 1000) != 1) return false;
    iovec iov{&note, sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The socket keeps message boundaries, so a note arrives whole or not at all. When no
    // descriptor came along, fd keeps the caller's value.
    if (::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != ssize_t(sizeof note)) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return true;
}

void reply(int device, std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header out{};
    // The length must equal the bytes written, or the kernel rejects the reply. An error is a
    // negative errno and goes as the 16-byte header alone.
    out.len = static_cast<std::uint32_t>(sizeof out + (error ? 0 : size));
    out.error = error;
    out.unique = unique;
    iovec iov[2] = {{&out, sizeof out}, {const_cast<void*>(body), error ? 0 : size}};
    ::writev(device, iov, 2);
}

fuse_attr attributesOf(std::uint64_t node, std::uint64_t size) {
    fuse_attr a{};
    a.ino = node;
    a.nlink = node == kFileNode ? 1 : 2;
    a.mode = node == kFileNode ? (S_IFREG | 0444) : (S_IFDIR | 0755);
    a.size = node == kFileNode ? size : 0;
    // Rounds up to 512-byte blocks: 5000 bytes give 5511 / 512 = 10.
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    return a;  // owner 0: the namespace's root, which is the account that mounted it
}

// Answers the kernel until the connection goes, every request but a read; each read asked is
// written to `reads` and left waiting. System calls only.
[[noreturn]] void serve(int device, int reads, int owner, std::uint64_t size) {
    // The kernel refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER; each read returns
    // one whole request.
    static char buffer[FUSE_MIN_READ_BUFFER + 65536];
    for (;;) {
        // The process the file was made for has exited: nobody needs its pages held.
        pollfd p[2] = {{device, POLLIN, 0}, {owner, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) ::_exit(0);
        // A pidfd becomes readable when its process exits. If none could be had, owner is -1 and
        // poll ignores it.
        if (owner >= 0 && p[1].revents != 0) ::_exit(0);
        // After an interrupted poll revents are still the zeros set above, so the loop just starts
        // over.
        if (p[0].revents == 0) continue;
        const ssize_t n = ::read(device, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Once the connection is aborted or unmounted the read fails, which ends the server.
        if (n < ssize_t(sizeof(fuse_in_header))) ::_exit(0);
        fuse_in_header in;
        std::memcpy(&in, buffer, sizeof in);
        const char* body = buffer + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in asked;
                std::memcpy(&asked, body, sizeof asked);
                // Flags left at zero turn down the optional features the kernel offers.
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = asked.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(device, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                // The request's body is the name looked up; only "file" directly under the root
                // exists.
                if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, kFileName) != 0) {
                    reply(device, in.unique, -ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = kFileNode;
                out.generation = 1;
                // The kernel may keep the name and attributes for an hour instead of asking again.
                out.entry_valid = out.attr_valid = 3600;
                out.attr = attributesOf(kFileNode, size);
                reply(device, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = 3600;
                out.attr = attributesOf(in.nodeid, size);
                reply(device, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                // With no open flags set, reads go through the page cache, so it is cached pages
                // that stay waiting.
                fuse_open_out out{};
                out.fh = 1;
                reply(device, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ: {
                fuse_read_in asked;
                std::memcpy(&asked, body, sizeof asked);
                const std::uint64_t range[2] = {asked.offset, asked.size};
                // Sixteen bytes fit in one atomic pipe write, so the reader gets offset and size
                // together. No reply follows, and that is what stalls the reader.
                if (::write(reads, range, sizeof range) < 0) {
                }
                break;
            }
            case FUSE_INTERRUPT:  // the read stays unanswered, interrupted or not
            // The protocol has no reply to a forget.
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break;
            default:
                // Refusing an unsupported request lets its caller go on; without a reply it would
                // wait like a read.
                reply(device, in.unique, -ENOSYS, nullptr, 0);
        }
    }
}

// In the forked child: the namespace, the mount, the server, the file. Never returns.
[[noreturn]] void makeFile(int channel, int reads, int owner, const char* device,
                           const char* mountPoint, const char* filePath, std::uint64_t size) {
    Note note;
    auto fail = [&](int step) {
        note.step = step;
        note.error = errno;
        sendNote(channel, note);
        ::_exit(0);
    };
    // A non-dumpable caller's /proc files are root's, which would keep its maps unwritten.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // Read before unshare: until the maps are written, the new namespace shows the overflow id
    // instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The new user namespace grants the right to mount inside the new mount namespace without
    // being root outside.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(1);
    char map[64];
    // Account 1000 gives "0 1000 1": id 0 inside stands for 1000 outside, for one id.
    std::snprintf(map, sizeof map, "0 %u 1", uid);
    // An unprivileged process may write gid_map only after setgroups is denied, so this comes
    // before the second map.
    if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", map))
        fail(2);
    std::snprintf(map, sizeof map, "0 %u 1", gid);
    if (!writeText("/proc/self/gid_map", map)) fail(2);
    // Keeps the mount made below from spreading to other namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(3);
    const int fuse = ::open(device, O_RDWR | O_CLOEXEC);
    if (fuse < 0) fail(4);
    char options[128];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse);
    if (::mount("stalled", mountPoint, "fuse", MS_NOSUID | MS_NODEV, options) != 0) fail(5);
    // Opening the file needs answers from the server, so another process has to serve while this
    // one opens.
    const pid_t server = ::fork();
    if (server < 0) fail(6);
    if (server == 0) {
        ::close(channel);
        // Whatever happens to the test, the page is let go in the end.
        ::alarm(kServerLifetime);
        serve(fuse, reads, owner, size);
    }
    // The server alone holds the device, so its end is the connection's.
    ::close(fuse);
    ::close(reads);
    note.server = server;
    // Sent before the open, so the caller already knows which server to kill if the open hangs.
    sendNote(channel, note);
    // The path leads to the file only inside this namespace, but the open descriptor works in the
    // caller too and keeps the mount in use after this process exits.
    const int fd = ::open(filePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(7);
    struct stat st;
    // The minor device number of a FUSE mount is also its connection's number under
    // /sys/fs/fuse/connections.
    if (::fstat(fd, &st) == 0) note.connection = minor(st.st_dev);
    sendNote(channel, note, fd);
    ::_exit(0);
}

}  // namespace

StalledFile openStalledFile(const std::string& device, const std::string& mountPoint,
                            std::uint64_t size) {
    StalledFile file;
    int channel[2], reads[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0 ||
        ::pipe2(reads, O_CLOEXEC) != 0) {
        file.error = "no socket pair or pipe";
        return file;
    }
    const std::string filePath = mountPoint + "/" + kFileName;
    // The server ends with this process.
    const int owner = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::close(reads[0]);
        makeFile(channel[1], reads[1], owner, device.c_str(), mountPoint.c_str(), filePath.c_str(),
                 size);
    }
    ::close(channel[1]);
    ::close(reads[1]);
    if (owner >= 0) ::close(owner);
    Note note;
    int fd = -1;
    // This process has closed its copy of the child's end, so a child that dies early shows as a
    // hang-up instead of using up the 30 s.
    bool told = child > 0 && receiveNote(channel[0], note, fd, 30);
    if (told && note.step == 0) {
        file.server = note.server;
        told = receiveNote(channel[0], note, fd, 30);
    }
    ::close(channel[0]);
    if (!told || note.step != 0 || fd < 0) {
        if (fd >= 0) ::close(fd);
        ::close(reads[0]);
        if (told && note.step != 0)
            file.error = std::string(kSteps[note.step]) + ": " + std::strerror(note.error);
        else
            file.error = "the namespace's process said nothing in 30 s";
        // No connection number is passed here, so only the server is killed, and not even that
        // when its pid never came (-1). The server's end closes the connection and frees a child
        // stuck in its open.
        abortStalledFile(file.server, 0);
        file.server = -1;
        if (child > 0) ::kill(child, SIGKILL);
    } else {
        file.fd = fd;
        file.reads = reads[0];
        file.connection = note.connection;
    }
    // It has exited, or is killed and let go with the server.
    if (child > 0)
        for (int i = 0; i < 3000 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    return file;
}

// Counts pages of 4096 bytes, rounded up: size 5000 gives 9095 / 4096 = 2. Size 0 needs no page
// and returns true at once.
bool awaitReadsCovering(const StalledFile& file, std::uint64_t size, int seconds) {
    const std::uint64_t pages = (size + 4095) / 4096;
    std::vector<bool> asked(pages, false);
    std::uint64_t missing = pages;
    for (int waited = 0; missing > 0 && waited < seconds * 10;) {
        pollfd p{file.reads, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) {
            // Only quiet polls of 100 ms count, ten to the second, so the whole wait can outlast
            // `seconds` while reads keep coming.
            ++waited;
            continue;
        }
        std::uint64_t range[2];
        // When the server has gone, the pipe's end gives a short read and the wait fails early.
        if (::read(file.reads, range, sizeof range) != ssize_t(sizeof range)) return false;
        // Offset 4096 with size 8192 marks pages 1 and 2. Pages past the end are ignored, and a
        // page asked twice counts once.
        for (std::uint64_t page = range[0] / 4096;
             page < pages && page * 4096 < range[0] + range[1]; ++page)
            if (!asked[page]) {
                asked[page] = true;
                --missing;
            }
    }
    return missing == 0;
}

void abortStalledFile(pid_t server, unsigned connection) {
    // Zero means the connection is not known. Writing to its abort file makes the waiting reads
    // fail.
    if (connection != 0) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/fs/fuse/connections/%u/abort", connection);
        writeText(path, "1");
    }
    // The pid must be positive, since kill takes 0 and negative numbers as process groups. The
    // server is not this process's child, so it is not waited for here.
    if (server > 0) ::kill(server, SIGKILL);
}

}  // namespace testsupport
