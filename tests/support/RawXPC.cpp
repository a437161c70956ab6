/*
 * Plays either end of the XPC socket protocol by hand, with frames that are a four-byte big-endian
 * length followed by a body. A client connects, answers the server's greeting with the same bytes
 * and may then send what it likes; a server greets first and checks the echo. Both sides read
 * through one helper that either fills the whole buffer or fails. Descriptors stay the caller's to
 * close, also after a failure.
 */
#include "tests/support/RawXPC.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

bool readExactly(int fd, char* out, size_t size) {
    // The limit holds for each recv, not for the whole read, and it stays set on the socket
    // afterwards.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t have = 0;
    while (have < size) {
        ssize_t n = ::recv(fd, out + have, size - have, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed and a negative value covers the time-out; either way a partly
        // filled buffer counts as failure.
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A short send counts as failure and is not resumed.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

}  // namespace

int connectToService(const std::string& hostRoot, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = hostRoot + "/var/run/xpc/" + name;
    // The zeroed address supplies the terminating NUL, so the path must be at least one byte
    // shorter than sun_path.
    if (path.size() >= sizeof addr.sun_path) return -1;
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<platform::xpcwire::Frame> readFrame(int fd) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    // Most significant byte first: 00 00 01 02 gives 258. The casts keep a high first byte from
    // being shifted into the sign bit of an int.
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | header[3];
    // Checked before the body is allocated, so a wild length cannot ask for gigabytes.
    if (length == 0 || length > platform::xpcwire::kMaxFrameLength) return std::nullopt;
    std::string body(length, '\0');
    if (!readExactly(fd, body.data(), length)) return std::nullopt;
    return platform::xpcwire::decodeBody(body);
}

bool answerGreeting(int fd) {
    // A greeting is a short frame; no allocation, so it is safe after a fork.
    char frame[512];
    if (!readExactly(fd, frame, 4)) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(frame);
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | header[3];
    // The header takes 4 of the 512 bytes, leaving at most 508 for the body. Keeping both in one
    // buffer lets the echo go out in a single send.
    if (length == 0 || length > sizeof frame - 4 || !readExactly(fd, frame + 4, length))
        return false;
    return ::send(fd, frame, 4 + length, MSG_NOSIGNAL) == ssize_t(4 + length);
}

bool greetClient(int fd) {
    platform::xpcwire::Frame greeting;
    greeting.type = platform::xpcwire::Frame::Type::greeting;
    greeting.nonce = std::string(platform::xpcwire::kNonceLength, 'n');
    auto bytes = platform::xpcwire::encodeFrame(greeting);
    if (!bytes || !sendAll(fd, *bytes)) return false;
    auto echo = readFrame(fd);
    return echo && echo->type == platform::xpcwire::Frame::Type::greeting &&
           echo->nonce == greeting.nonce;
}

bool sendWithCredentials(int fd, const char* bytes, size_t size, pid_t pid, uid_t uid, gid_t gid) {
    iovec io{const_cast<char*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer. The kernel
    // checks the ids and refuses foreign ones from a sender without the privilege to claim them.
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred cred{pid, uid, gid};
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(size);
}

}  // namespace testsupport
