/*
 * Makes copies of the running test binary and starts them as other processes, under the same or
 * another account, to run one chosen disabled test. Arguments and environment are laid out in full
 * before the child starts, and the parent then waits for its exit status. Output goes to a log
 * file, since the child's results reach the parent only as that status. A separate helper process
 * can also attach to this one as a tracer, and has to be killed and reaped afterwards.
 */
#include "tests/support/ThisProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace testsupport {

platform::CodeIdentity applicationIdentity() {
    platform::CodeIdentity id;
    id.identifier = "com.velmora.Klarevo";
    id.teamIdentifier = "QX7TLM4RWD";
    id.certificateFields = {"1[field.1.2.840.113635.100.6.2.6]",
                            "leaf[field.1.2.840.113635.100.6.1.13]"};
    // The same value as teamIdentifier: the signing tool also records a team in both places, so
    // change them together.
    id.subjectFields = {{"leaf[subject.OU]", "QX7TLM4RWD"}};
    return id;
}

std::string copyOfThisProgram(const std::string& hostPath) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path(), ec);
    // /proc/self/exe leads to the binary that is running, whatever path it was started by. If the
    // folder could not be made, the copy fails and the check below reports it.
    std::filesystem::copy_file("/proc/self/exe", hostPath,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << hostPath << ": " << ec.message();
    std::filesystem::permissions(hostPath, std::filesystem::perms(0755), ec);
    return hostPath;
}

bool makeInstalledStyle(const std::string& hostPath) {
    const bool made = ::chown(hostPath.c_str(), 0, 0) == 0 && ::chmod(hostPath.c_str(), 0711) == 0;
    EXPECT_TRUE(made) << hostPath << ": " << std::strerror(errno);
    return made;
}

namespace {

// Gives 0 when nothing traces this process, and -1 when the status file or its line cannot be
// read. The 10 skips "TracerPid:", and strtol skips the blank after it.
long ownTracer() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
    return -1;
}

}  // namespace

// The child seizes its parent and then sleeps forever, so it ends only by a signal. The parent
// learns of success from its own status, not from the child, polling for up to 2000 * 5 ms = 10
// seconds.
pid_t traceThisProcess() {
    pid_t self = ::getpid();
    pid_t tracer = ::fork();
    if (tracer == 0) {
        ::ptrace(PTRACE_SEIZE, self, nullptr, nullptr);
        while (true) ::pause();
    }
    if (tracer < 0) return -1;
    for (int i = 0; i < 2000 && ownTracer() != tracer; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ownTracer() == tracer) return tracer;
    endTracer(tracer);
    return -1;
}

void endTracer(pid_t tracer) {
    // The guard matters: kill with 0 would signal the whole process group, and with -1, which
    // traceThisProcess returns on failure, every process this one may signal.
    if (tracer <= 0) return;
    ::kill(tracer, SIGKILL);
    while (::waitpid(tracer, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// The environment and arguments of a child that runs one disabled test of program.
struct DisabledTestChild {
    DisabledTestChild(const std::string& program, const std::string& testName,
                      const std::vector<std::string>& extraEnvironment)
        : filter("--gtest_filter=" + testName) {
        // A loader variable of whoever runs the tests would make every client look injected.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("LD_", 0) != 0) env.emplace_back(*e);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        // Take the pointers only once env is complete, because growing the vector may move its
        // strings. For the same reason the object must not be copied or moved, and program must
        // outlive it, as argv points into it.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        argv = {const_cast<char*>(program.c_str()), filter.data(), disabled.data(), nullptr};
    }

    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string filter;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv;
};

// Retries when a signal interrupts the wait. A child ended by a signal gives -1.
int exitStatusOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runDisabledTestIn(const std::string& program, const std::string& testName,
                      const std::vector<std::string>& extraEnvironment,
                      const std::string& logPath) {
    DisabledTestChild child(program, testName, extraEnvironment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order added, so descriptor 1 is already the log here and errors join
    // it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, child.argv.data(), child.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) return -1;
    return exitStatusOf(pid);
}

int runDisabledTestAs(uid_t uid, gid_t gid, const std::string& program, const std::string& testName,
                      const std::vector<std::string>& extraEnvironment,
                      const std::string& logPath) {
    DisabledTestChild child(program, testName, extraEnvironment);
    // Opened before the account changes, so the target account needs no right to create the log.
    // The descriptor closes on exec, but its dup2 copies on 1 and 2 stay open.
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0) << logPath;
    if (out < 0) return -1;
    // A plain fork, because posix_spawn has no attribute for supplementary groups or for an
    // arbitrary uid. Groups and gid change before the uid, since the right to change them goes
    // with root. Exit status 126 means the setup failed, 127 that the program could not be
    // executed.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exec.
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(program.c_str(), child.argv.data(), child.envp.data());
        ::_exit(127);
    }
    ::close(out);
    EXPECT_GT(pid, 0) << program;
    if (pid < 0) return -1;
    return exitStatusOf(pid);
}

}  // namespace testsupport
