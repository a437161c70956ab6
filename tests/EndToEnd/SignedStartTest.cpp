// The signed programs' start: before any library's initializer they refuse loader variables and
// inserted libraries, and a program whose account could open its memory before it became
// non-dumpable starts again in a fresh address space.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Started {
    int status = -1;  // exit status, 128 + signal
    std::string err;
};

// Runs argv with this process's environment (loader variables left out) plus `extra`, standard
// error to a file; killed after 20 s, as a program that is not stopped may go on serving.
Started startWith(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                  const std::string& errPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_", 3) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    // Under AddressSanitizer its runtime would refuse a library loaded before it on its own.
    env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(err);
    Started result;
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (i == 1999) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = slurp(errPath);
    return result;
}

}  // namespace

// Each signed program started with a library inserted through the loader, or with a loader
// variable that could bring one in, exits with one line naming it; the library's initializer
// never runs.
TEST(SignedStartTest, ASignedProgramRefusesLoaderVariablesBeforeAnyLibraryRuns) {
    testsupport::TempRoot root;
    const std::string bin = testsupport::binaryDir();
    struct Program {
        const char* name;
        std::vector<std::string> argv;
    };
    // Arguments that end each at once when it does start: the helpers find no root.
    const Program programs[] = {
        {"tessaly-host", {bin + "/tessaly-host", "--help"}},
        {"Quorvex", {bin + "/Quorvex", "--platform-root", "/nonexistent/root"}},
        {eventhelper::kDefaultServiceName,
         {bin + "/SampleBundle/Klarevo.app/Contents/Library/LaunchServices/" +
              eventhelper::kDefaultServiceName,
          "--platform-root", "/nonexistent/root"}},
    };
    const std::string library = (testsupport::binaryDir() + "/libtest-injected-library.so");
    struct Variable {
        const char* name;
        std::string value;
        // The loader starts an auditor before any code of the program's, its check included:
        // what such a library does is the helpers' check to see (its mappings and environment).
        bool runsFirst = false;
    };
    const Variable variables[] = {
        {"LD_PRELOAD", library},
        {"LD_AUDIT", library, true},
        {"LD_LIBRARY_PATH", root.hostRoot()},
        {"LD_BIND_NOW", "1"},
    };
    int n = 0;
    for (const auto& program : programs)
        for (const auto& variable : variables) {
            SCOPED_TRACE(std::string(program.name) + " with " + variable.name);
            const std::string marker = root.hostRoot() + "/ran-" + std::to_string(++n);
            auto started = startWith(
                program.argv,
                {std::string(variable.name) + "=" + variable.value,
                 "INJECTED_LIBRARY_MARKER=" + marker},
                root.hostRoot() + "/err-" + std::to_string(n));
            EXPECT_EQ(started.status, 1) << started.err;
            EXPECT_EQ(started.err, std::string(program.name) +
                                       ": will not run with the loader variable " +
                                       variable.name + "\n");
            if (!variable.runsFirst) {
                EXPECT_FALSE(std::filesystem::exists(marker)) << "the library's initializer ran";
            }
        }
    // Without any, the host runs as ever.
    auto plain = startWith(programs[0].argv, {}, root.hostRoot() + "/err-plain");
    EXPECT_EQ(plain.status, 0) << plain.err;
}

// A launcher running as root switches to an account but keeps a capability that reads any file
// (as setpriv does) up to the exec of the installed program, root's and 0711: the kernel finds
// the file readable at the exec, and the process is dumpable until its first instruction. A
// program of that account opens /proc/<pid>/mem as often as it can from the fork on; none of
// the descriptors it gets reaches the memory of the program once it runs.
TEST(SignedStartTest, AProgramReadableAtItsExecStartsAgainOutOfReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    const passwd* daemon = ::getpwnam("daemon");
    if (!daemon) GTEST_SKIP() << "no account \"daemon\"";
    const uid_t uid = daemon->pw_uid;
    const gid_t gid = daemon->pw_gid;
    testsupport::TempRoot root;
    ASSERT_EQ(::chmod(root.hostRoot().c_str(), 0755), 0);
    const std::string program = root.hostRoot() + "/Klarevo";
    std::filesystem::copy_file(testsupport::binaryDir() + "/test-signed-waiting-app", program);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);

    int toAttacker[2], fromAttacker[2];
    ASSERT_EQ(::pipe(toAttacker), 0);
    ASSERT_EQ(::pipe(fromAttacker), 0);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {nullptr};
    pid_t attacker = ::fork();
    if (attacker == 0) {
        // Only system calls from here.
        ::close(toAttacker[1]);
        ::close(fromAttacker[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        caps[0].effective = caps[0].permitted = caps[0].inheritable = 1u << CAP_DAC_OVERRIDE;
        long report[3] = {0, 0, 0};
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
            ::syscall(SYS_capset, &header, caps) != 0 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0) {
            report[0] = -1;
            (void)!::write(fromAttacker[1], report, sizeof report);
            ::_exit(0);
        }
        int go[2];
        if (::pipe(go) != 0) ::_exit(1);
        pid_t client = ::fork();
        if (client == 0) {
            char c;
            if (::read(go[0], &c, 1) != 1) ::_exit(126);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        report[0] = client;
        (void)!::write(fromAttacker[1], report, sizeof report);
        char mem[64];
        std::snprintf(mem, sizeof mem, "/proc/%d/mem", client);
        static int opened[4096];
        long count = 0;
        // As many as it can get from the exec on.
        if (::write(go[1], "x", 1) != 1) ::_exit(1);
        ::fcntl(toAttacker[0], F_SETFL, O_NONBLOCK);
        unsigned long address = 0;
        while (::read(toAttacker[0], &address, sizeof address) != sizeof address) {
            int fd = count < 4096 ? ::open(mem, O_RDONLY | O_CLOEXEC) : -1;
            if (fd >= 0) opened[count++] = fd;
        }
        long reaching = 0;
        char byte;
        for (long i = 0; i < count; ++i)
            if (::pread(opened[i], &byte, 1, static_cast<off_t>(address)) == 1) ++reaching;
        ::kill(client, SIGKILL);
        report[1] = count;
        report[2] = reaching;
        (void)!::write(fromAttacker[1], report, sizeof report);
        ::_exit(0);
    }
    ASSERT_GT(attacker, 0);
    ::close(toAttacker[0]);
    ::close(fromAttacker[1]);
    long report[3] = {};
    ASSERT_EQ(::read(fromAttacker[0], report, sizeof report), ssize_t(sizeof report));
    if (report[0] < 0) {
        ::waitpid(attacker, nullptr, 0);
        GTEST_SKIP() << "this machine cannot hand an account a capability across an exec";
    }
    const pid_t client = static_cast<pid_t>(report[0]);
    // Once the program waits in its main for a signal, it runs for good: the address of its
    // first mapping then.
    const std::string proc = "/proc/" + std::to_string(client);
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
        waiting = slurp(proc + "/wchan").find("sigtimedwait") != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting) << "the program did not reach its main";
    unsigned long address = std::strtoul(slurp(proc + "/maps").c_str(), nullptr, 16);
    ASSERT_NE(address, 0u);
    ASSERT_EQ(::write(toAttacker[1], &address, sizeof address), ssize_t(sizeof address));
    ASSERT_EQ(::read(fromAttacker[0], report, sizeof report), ssize_t(sizeof report));
    ::waitpid(attacker, nullptr, 0);
    ::close(toAttacker[1]);
    ::close(fromAttacker[0]);
    std::printf("descriptors opened: %ld, reaching the running program: %ld\n", report[1],
                report[2]);
    EXPECT_EQ(report[2], 0);
    if (report[1] == 0) GTEST_SKIP() << "no descriptor was opened in the window: nothing shown";
}
