/*
 * Finds out by a trial child whether private mounts are possible, and runs a test body inside such
 * a namespace. runWithPrivateMounts enters the namespace, sets the flag that both mounting
 * functions check, runs the body while collecting its results, detaches the mounts, then reports
 * by standard error and exit status. The flag and the list of mounted targets are shared by the
 * whole process without a lock, so a body should mount from one thread at a time.
 */
#include "tests/support/PrivateMounts.h"

#include <gtest/gtest-spi.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace testsupport {
namespace {

// Set by runWithPrivateMounts and not reset, since that process exits afterwards. It keeps the
// mounting functions from touching the machine's own mounts.
bool& inPrivateMounts() {
    static bool inside = false;
    return inside;
}

// Resolved host paths in the order they were mounted; detachBinds walks them backwards.
std::vector<std::string>& boundTargets() {
    static std::vector<std::string> targets;
    return targets;
}

// The child's first steps; 0 or the errno of the step that failed, with the step's name.
int enterPrivateNamespace(const char** step) {
    *step = "unshare(CLONE_NEWNS)";
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    *step = "making the mounts private";
    // The new namespace starts as a copy whose shared mounts still pass changes on to the machine.
    // Making the whole tree private, from the root down, stops that, so it must precede any other
    // mount.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
}

// Gives nullopt when a child could do all the steps, else the reason. The trial runs in a child so
// that this process keeps its namespace and the bind vanishes with the child. A failing child
// writes its errno as a raw int, then the step's name.
std::optional<std::string> probe() {
    int report[2];
    if (::pipe(report) != 0) return std::string("pipe: ") + std::strerror(errno);
    // Worked out before the fork, because the child should not allocate memory.
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (child == 0) {
        // Only system calls from here: the parent may have other threads.
        ::close(report[0]);
        const char* step = "";
        int error = enterPrivateNamespace(&step);
        if (error == 0) {
            step = "a bind mount";
            if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
                error = errno;
        }
        if (error != 0) {
            (void)!::write(report[1], &error, sizeof error);
            (void)!::write(report[1], step, std::strlen(step));
        }
        ::_exit(error == 0 ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    // Ends when the child's side of the pipe is closed, which its exit ensures; an interrupted
    // read is tried again.
    while ((n = ::read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // More bytes than an int means that both parts arrived. EPERM from the first step gives
    // "unshare(CLONE_NEWNS): Operation not permitted".
    if (text.size() > sizeof(int)) {
        int error = 0;
        std::memcpy(&error, text.data(), sizeof error);
        return text.substr(sizeof error) + ": " + std::strerror(error);
    }
    return text.empty() ? std::string("the trial child failed") : text;
}

// The latest mount goes first, since it may lie on or inside an earlier one. MNT_DETACH takes a
// mount off even while something still uses it.
void detachBinds() {
    auto& targets = boundTargets();
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        // Already off (the code under test or the body took it away): nothing to say.
        if (::umount2(it->c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
            std::fprintf(stderr, "could not detach the bind mount on %s: %s\n", it->c_str(),
                         std::strerror(errno));
    targets.clear();
}

// Empty when the path does not resolve, for instance because it is missing; insideRoot then
// refuses it.
std::string realOrEmpty(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The slash check keeps sibling names out: for the root /tmp/r, /tmp/r/a passes, while /tmp/r2 and
// /tmp/r itself do not. Both paths must be resolved already, and root must have no trailing slash.
bool insideRoot(const std::string& real, const std::string& root) {
    return !real.empty() && real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

}  // namespace

std::optional<std::string> mountsRefused() {
    // The re-started child tried already in its parent.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return std::nullopt;
    // The trial costs a fork, so its result is kept for later calls, and call_once makes
    // concurrent callers wait for it.
    static std::once_flag once;
    static std::optional<std::string> refused;
    std::call_once(once, [] { refused = probe(); });
    return refused;
}

void runWithPrivateMounts(const std::function<void()>& body) {
    const char* step = "";
    if (int error = enterPrivateNamespace(&step); error != 0) {
        std::fprintf(stderr, "%s: %s\n", step, std::strerror(error));
        std::fflush(stderr);
        ::_exit(2);
    }
    inPrivateMounts() = true;
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        // Failures from any thread go to results instead of GoogleTest's usual reporter. An
        // ASSERT_ that fails returns from the body only, so the steps below still run.
        body();
    }
    detachBinds();
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        // A skip is printed but does not count as a failure, so a body that only skipped exits
        // with 0.
        if (r.skipped()) {
            std::fprintf(stderr, "skipped in the child: %s\n", r.message());
            continue;
        }
        if (!r.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?",
                     r.line_number(), r.message());
    }
    // _exit does not flush the stdio buffers, so output still held there would be lost.
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(failed ? 1 : 0);
}

bool bindMount(const TempRoot& root, std::string_view source, std::string_view target) {
    if (!inPrivateMounts()) {
        ADD_FAILURE() << "bindMount outside WITH_PRIVATE_MOUNTS";
        return false;
    }
    // Links are resolved before the check, so a link in the root that leads outside is refused,
    // and the mount uses the very paths that were checked.
    const std::string from = realOrEmpty(root.host(source));
    const std::string onto = realOrEmpty(root.host(target));
    if (!insideRoot(from, root.hostRoot()) || !insideRoot(onto, root.hostRoot())) {
        ADD_FAILURE() << "a bind mount's source and target must lie inside the root: " << source
                      << " -> " << target;
        return false;
    }
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "mount --bind " << from << " " << onto << ": " << std::strerror(errno);
        return false;
    }
    // Recorded only once the mount has succeeded, so detachBinds does not try targets that were
    // never mounted.
    boundTargets().push_back(onto);
    return true;
}

bool mountSmallVolume(const TempRoot& root, std::string_view target, std::size_t bytes) {
    if (!inPrivateMounts()) {
        ADD_FAILURE() << "mountSmallVolume outside WITH_PRIVATE_MOUNTS";
        return false;
    }
    const std::string onto = realOrEmpty(root.host(target));
    if (!insideRoot(onto, root.hostRoot())) {
        ADD_FAILURE() << "a volume's mount point must lie inside the root: " << target;
        return false;
    }
    // For 65536 bytes this gives "size=65536,mode=0755". tmpfs rounds the size up to whole pages,
    // so a tiny volume may hold slightly more than asked.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", onto.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ADD_FAILURE() << "mount -t tmpfs -o " << options << " " << onto << ": "
                      << std::strerror(errno);
        return false;
    }
    boundTargets().push_back(onto);
    return true;
}

// Keeps the style found at the start, so that the destructor puts back that one rather than a
// fixed default and later death tests are unaffected.
ThreadsafeChildren::ThreadsafeChildren() : saved_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

ThreadsafeChildren::~ThreadsafeChildren() {
    GTEST_FLAG_SET(death_test_style, saved_);
}

}  // namespace testsupport
