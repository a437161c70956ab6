/*
 * Runs a program as a child with its outputs on pipes, reads both until they end, then reaps it
 * and turns the wait status into one number. The simpler overloads fill in a RunOptions and end in
 * the full one, which uses posix_spawn for the plain case and fork with exec when another account
 * or a terminal is asked for. A setup failure returns the untouched outcome, status -1. The last
 * part is separate: it finds processes through their /proc "exe" links.
 */
#include "tests/support/RunProgram.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
    // Close-on-exec keeps these descriptors out of programs other threads start meanwhile. A stray
    // copy of a write end would hold back the end of file the read loop waits for. dup2 clears the
    // flag on the child's copies at 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlives the call, and exec does not write
    // through them.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The signed programs refuse to start with a loader variable set.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_", 3) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    int terminal = -1;
    // The child's standard input when the test answers it: a socket, so that an answer to a
    // program that has already ended fails instead of raising SIGPIPE here.
    int answer[2] = {-1, -1};
    const bool answers = options.watchErr && !options.typed;
    if (answers && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        return r;
    }
    char slave[128] = "";
    if (options.typed) {
        // O_NOCTTY keeps the terminal from becoming this process's own. The slave side can be
        // opened only after grantpt and unlockpt.
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0 ||
            ::ptsname_r(terminal, slave, sizeof slave) != 0) {
            if (terminal >= 0) ::close(terminal);
            ::close(out[0]);
            ::close(out[1]);
            ::close(err[0]);
            ::close(err[1]);
            return r;
        }
    }
    if (!options.uid && !options.typed) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (answers)
            posix_spawn_file_actions_adddup2(&actions, answer[1], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawn returns the error number and leaves errno alone, so rc holds it directly. A
        // program that glibc cannot execute leaves status -1 here, while on the fork path below
        // the same failure shows as exit status 127.
        rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
    } else {
        // Only calls that are safe after fork in a threaded process, then exec. A session of
        // its own makes the terminal, opened first, its controlling one.
        pid = ::fork();
        if (pid == 0) {
            if (options.typed && ::setsid() < 0) ::_exit(126);
            int in = answers ? answer[1]
                             : ::open(options.typed ? slave : "/dev/null",
                                      options.typed ? O_RDWR : O_RDONLY);
            const int output = options.typed && options.outputOnTerminal ? in : out[1];
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(err[1], 2) < 0)
                ::_exit(126);
            // The order matters: once setresuid has given up root, the process may no longer
            // change its groups or gid.
            if (options.uid && (::setgroups(0, nullptr) != 0 ||
                                ::setresgid(options.gid, options.gid, options.gid) != 0 ||
                                ::setresuid(*options.uid, *options.uid, *options.uid) != 0))
                ::_exit(126);
            ::execve(argv[0].c_str(), args.data(), env.data());
            ::_exit(127);
        }
        rc = pid < 0 ? errno : 0;
    }
    ::close(out[1]);
    ::close(err[1]);
    if (answers) ::close(answer[1]);
    if (rc == 0) {
        // The terminal is read too, but the outputs' ends end the wait.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {terminal, POLLIN, 0}};
        std::string* sinks[3] = {&r.out, &r.err, &r.terminal};
        // Counts the two pipes, not the terminal. Each ends only when its last write end is
        // closed, so a process the program leaves behind with an inherited output keeps the loop
        // going.
        int open = 2;
        bool typed = false, signalled = false;
        char buf[65536];
        while (open > 0) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 3; ++i) {
                // A hang-up also sets revents, and the read below then finds the end. Without a
                // terminal the third descriptor is -1, which poll skips.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                    // The search covers all the text so far, so a marker split over two reads is
                    // still found; the flag keeps the signal to one.
                    if (i == 1 && options.signalWhenErr && !signalled &&
                        r.err.find(options.signalWhenErr->first) != std::string::npos) {
                        signalled = true;
                        ::kill(pid, options.signalWhenErr->second);
                    }
                    if (i == 1 && options.watchErr) {
                        const std::string said = options.watchErr(r.err);
                        // A program that no longer reads shows it by what it does next.
                        if (answers && !said.empty())
                            ::send(answer[0], said.data(), said.size(), MSG_NOSIGNAL);
                    }
                    // Index 2 has data only when a terminal was opened, so options.typed holds a
                    // value here.
                    if (i == 2 && !typed) {
                        typed = true;
                        // A line, or the terminal's end of input where no line end is typed.
                        std::string keys = *options.typed;
                        // In the terminal's usual line mode "abc" becomes "abc\x04", which hands
                        // over the unfinished line; empty keys become "\x04" alone, which reads as
                        // end of input; "abc\n" goes as it is.
                        keys += keys.empty() || keys.back() != '\n' ? "\x04" : "";
                        if (::write(terminal, keys.data(), keys.size()) < 0) fds[2].fd = -1;
                    }
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // poll skips negative descriptors
                    if (i < 2) --open;
                }
            }
        }
        int status = 0;
        // The program may close its outputs well before it exits, so this can still block; a
        // signal arriving here only repeats the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // What the program wrote on its terminal last, left when its outputs ended.
        if (terminal >= 0 && fds[2].fd >= 0) {
            pollfd left{terminal, POLLIN, 0};
            // The zero timeout takes what is already buffered and never waits for more.
            while (::poll(&left, 1, 0) > 0 && (left.revents & POLLIN)) {
                ssize_t n = ::read(terminal, buf, sizeof buf);
                if (n <= 0) break;
                r.terminal.append(buf, static_cast<size_t>(n));
            }
        }
        // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    if (terminal >= 0) ::close(terminal);
    if (answers) ::close(answer[0]);
    return r;
}

std::vector<pid_t> processesRunningFrom(const std::string& folder) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps the entries that are numbers to the last character: "self" stops strtol at once
        // and is skipped.
        if (!end || *end || pid <= 0) continue;
        char buf[PATH_MAX];
        std::string link = std::string("/proc/") + e->d_name + "/exe";
        // readlink adds no terminator, hence the length n below. It fails for a process that has
        // gone or may not be inspected, and that one is left out.
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string exe(buf, static_cast<size_t>(n));
        // The added slash keeps "/tmp/a" from matching "/tmp/ab/tool".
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
