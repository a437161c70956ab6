#include "tests/support/RunProgram.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace testsupport {

ProgramOutcome runProgram(const std::vector<std::string>& argv) {
    return runProgram(argv, RunOptions{});
}

ProgramOutcome runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    ProgramOutcome r;
    if (argv.empty()) return r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    if (!options.uid) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    } else {
        // Only calls that are safe after fork in a threaded process, then exec.
        pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
                ::setgroups(0, nullptr) != 0 ||
                ::setresgid(options.gid, options.gid, options.gid) != 0 ||
                ::setresuid(*options.uid, *options.uid, *options.uid) != 0)
                ::_exit(126);
            ::execve(argv[0].c_str(), args.data(), environ);
            ::_exit(127);
        }
        rc = pid < 0 ? errno : 0;
    }
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                    if (i == 1 && options.watchErr) options.watchErr(r.err);
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // poll skips negative descriptors
                    --open;
                }
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

std::vector<pid_t> processesRunningFrom(const std::string& folder) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        char buf[PATH_MAX];
        std::string link = std::string("/proc/") + e->d_name + "/exe";
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string exe(buf, static_cast<size_t>(n));
        if (exe.rfind(folder + "/", 0) == 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

ProgramOutcome runProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
    RunOptions options;
    options.uid = uid;
    options.gid = gid;
    return runProgram(argv, options);
}

}  // namespace testsupport
