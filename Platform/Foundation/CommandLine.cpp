/*
 * Resolves typed paths and talks to the person at the terminal, directly on system calls. The two
 * input functions read one byte at a time without buffering, so they can be mixed with other
 * readers of the same input. They retry calls that a signal interrupts and take other failures as
 * the end of input.
 */
#include "Platform/Foundation/CommandLine.h"
#include "Platform/Base/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "Platform/Base/PathParts.h"

namespace platform {
namespace {

// On success realpath gives an absolute, non-empty path, so an empty string can stand for failure.
// The callers read errno right afterwards for the reason.
std::string realOrEmpty(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::optional<std::string> existingHostPath(std::string_view path, bool followLast, bool* isFolder,
                                            int* errorNumber) {
    auto none = [errorNumber](int error) -> std::optional<std::string> {
        if (errorNumber) *errorNumber = error;
        return std::nullopt;
    };
    std::string given(path);
    // A NUL would end the C string early, and the system calls would then look at a different,
    // shorter path.
    if (given.empty() || given.find('\0') != std::string::npos) return none(ENOENT);
    struct stat st;
    if (followLast) {
        std::string real = realOrEmpty(given);
        if (real.empty()) return none(errno);
        if (::lstat(real.c_str(), &st) != 0) return none(errno);
        if (isFolder) *isFolder = S_ISDIR(st.st_mode);
        return real;
    }
    // The last component is split off before anything is resolved, because realpath would follow
    // it if it were a link. With "docs/link" only "docs" is resolved, and "link" is joined on
    // again unresolved.
    given.resize(withoutTrailingSlash(given).size());
    std::string folder(parentFolder(given));
    if (folder.empty()) folder = ".";  // a bare name lies in the working folder
    const std::string name(lastComponent(given));
    // "/", "." and ".." name folders, never links: resolve them whole.
    if (name.empty() || name == "." || name == "..")
        return existingHostPath(given, true, isFolder, errorNumber);
    std::string real = realOrEmpty(folder);
    if (real.empty()) return none(errno);
    std::string out = joinedPath(real, name);
    if (::lstat(out.c_str(), &st) != 0) return none(errno);
    if (isFolder) *isFolder = S_ISDIR(st.st_mode);
    return out;
}

bool isTerminal(int standardStream) {
    return standardStream >= 0 && standardStream <= 2 && ::isatty(standardStream) == 1;
}

std::optional<std::string> askTerminal(const std::string& question) {
    // O_NOCTTY keeps this open from making the terminal the process's controlling one. The
    // descriptor closes itself on return; the fallbacks 0 and 2 are not owned and stay open.
    const UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    const int in = tty ? tty.get() : 0, out = tty ? tty.get() : 2;
    // A write may take only part of the question, so the loop goes on from what was done. If
    // writing fails, the answer is still read.
    for (size_t done = 0; done < question.size();) {
        ssize_t n = ::write(out, question.data() + done, question.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Byte by byte: nothing typed after the line is taken from whoever reads next.
    std::string line;
    bool ended = false;
    // At most 4096 bytes are taken; of a longer line the first 4096 are returned and the rest
    // stays unread.
    for (char c; line.size() < 4096;) {
        ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    // Text cut off by the end of input still counts as an answer. An empty line gives an empty
    // string, not nullopt, because its line end was seen.
    if (!ended && line.empty()) return std::nullopt;
    return line;
}

bool awaitInputLine(double seconds) {
    using Clock = std::chrono::steady_clock;
    // Bounded, so that a time of many years still makes a valid deadline.
    const std::chrono::duration<double> wait(std::clamp(seconds, 0.0, 1e9));
    // The deadline is fixed once, so signals and half-typed lines use up the same time and do not
    // start the wait again.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time left is cut to whole milliseconds, so less than one counts as none. A wait of 0
        // seconds therefore returns false without looking at the input.
        if (left <= 0) return false;
        pollfd in = {0, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Byte by byte, as askTerminal reads: what follows the line stays for whoever reads next.
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Input that ends before a line end is no line here, whereas askTerminal() returns such
        // text.
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

}  // namespace platform
