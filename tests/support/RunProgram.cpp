#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

// Starts argv[0] with both outputs on pipes and collects them until it ends. With `as`, the
// child takes that uid and group before the exec (only system calls between fork and exec).
ProgramOutcome run(const std::vector<std::string>& argv, const std::pair<uid_t, gid_t>* as) {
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
    if (!as) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    } else {
        pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
                ::setgroups(0, nullptr) != 0 ||
                ::setresgid(as->second, as->second, as->second) != 0 ||
                ::setresuid(as->first, as->first, as->first) != 0)
                ::_exit(126);
            ::execve(argv[0].c_str(), args.data(), environ);
            ::_exit(127);
        }
        rc = pid > 0 ? 0 : errno;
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

}  // namespace

ProgramOutcome runProgram(const std::vector<std::string>& argv) {
    return run(argv, nullptr);
}

ProgramOutcome runProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
    const std::pair<uid_t, gid_t> as{uid, gid};
    return run(argv, &as);
}

}  // namespace testsupport
