/*
 * Starts child programs with posix_spawn, collects their output through a pipe and reports how
 * they ended. A Process is set up, launched once, then watched by a detached thread that reaps the
 * child, records its status under the lock, wakes waiters and calls the termination handler. Pipe
 * keeps the read end in a FileHandle core and gives its write end up at launch. FileHandle reads
 * either on demand or from a reader thread that calls a handler. Detached threads hold their state
 * by shared pointer, so it outlives the objects that started them. runProcess ties these together
 * for one command with an optional deadline.
 */
#include "Platform/Foundation/Process.h"
#include "Platform/FileSystem/TerminationCleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Platform/Base/UniqueFd.h"
#include "Platform/FileSystem/FileSystemRoot.h"

extern char** environ;

namespace platform {
namespace {

// Moves a descriptor above the standard three, close-on-exec, so that a dup2 onto 0-2 in the
// child always clears the flag and never collides with a descriptor we still need.
UniqueFd raiseDescriptor(int fd) {
    // Owns the original, so it is closed once the raised copy is returned. With descriptor 1, for
    // example, the caller gets a copy numbered 3 or higher and 1 is freed.
    UniqueFd held(fd);
    if (fd < 0 || fd > 2) return held;
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Such strings go to the system as C strings, which end at the first NUL: "/bin/ls" followed by a
// NUL and more text would silently run /bin/ls.
bool holdsNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FileHandle

struct FileHandle::Core {
    UniqueFd fd;
    UniqueFd wakeFd;
    // Set only by a read that returned 0, not by a hang-up seen in poll.
    std::atomic<bool> eof{false};

    std::mutex m;  // guards handler, generation and readerRunning
    ReadabilityHandler handler;
    // Goes up with each handler set, so the reader can tell whether the one it called is still
    // installed.
    std::uint64_t generation = 0;
    bool readerRunning = false;

    void wake() {
        if (!wakeFd) return;
        std::uint64_t one = 1;
        // If the counter were full the write would be refused, but the descriptor is then readable
        // already and poll wakes all the same.
        ssize_t n = write(wakeFd.get(), &one, sizeof one);
        (void)n;
    }

    void drainWake() {
        std::uint64_t v;
        // The first read takes the whole count and resets it; the next finds nothing on the
        // non-blocking descriptor and ends the loop.
        while (read(wakeFd.get(), &v, sizeof v) > 0) {
        }
    }

    static void readerLoop(std::shared_ptr<Core> core);
};

// Runs on its own thread until the handler is cleared, the data ends or poll fails. Each way out
// clears readerRunning under the lock, so a later setReadabilityHandler knows whether it must
// start a new thread.
void FileHandle::Core::readerLoop(std::shared_ptr<Core> core) {
    for (;;) {
        // poll reports a state, not a change: if the handler leaves data unread, the next round
        // calls it again at once.
        pollfd fds[2] = {{core->fd.get(), POLLIN, 0}, {core->wakeFd.get(), POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(core->m);
            core->readerRunning = false;
            return;
        }
        // Drained before the handler is looked up: a change made after this leaves the descriptor
        // readable again, so the next poll cannot miss it.
        if (fds[1].revents) core->drainWake();

        ReadabilityHandler h;
        std::uint64_t gen;
        {
            std::lock_guard<std::mutex> lock(core->m);
            if (!core->handler) {
                core->readerRunning = false;
                return;
            }
            // Copied so that the call happens without the lock; a handler may then replace or
            // clear itself through setReadabilityHandler without deadlock.
            h = core->handler;
            gen = core->generation;
        }
        short ev = fds[0].revents;
        if (ev == 0) continue;  // only woken: the handler changed
        // Hang-up without data: every writer is gone and nothing is left to read.
        bool closedAndEmpty = (ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN);

        FileHandle self(core);
        // Also called on a hang-up with nothing left, so the handler gets to read the empty result
        // that marks the end. If 100 bytes remain after the writer closed, POLLIN is set too and
        // this is an ordinary call.
        h(self);
        h = nullptr;  // drop captures outside the lock below

        if (closedAndEmpty || core->eof.load()) {
            ReadabilityHandler released;
            {
                std::lock_guard<std::mutex> lock(core->m);
                if (core->generation == gen) released = std::move(core->handler);
                core->handler = nullptr;
                core->readerRunning = false;
            }
            return;
        }
    }
}

FileHandle::FileHandle() : core_(std::make_shared<Core>()) {}

// Installs, replaces or clears the handler. One reader thread serves successive handlers; it
// starts with the first and is only woken for later changes. The thread holds the core, so a
// handler left set keeps both alive until the data ends, even when the handle is gone.
void FileHandle::setReadabilityHandler(ReadabilityHandler handler) {
    // Declared before the lock so it is released after it: its captures may hold anything.
    ReadabilityHandler old;
    std::lock_guard<std::mutex> lock(core_->m);
    old = std::move(core_->handler);
    core_->handler = std::move(handler);
    ++core_->generation;
    if (!core_->handler) {
        core_->wake();
    } else if (!core_->readerRunning && core_->fd && !core_->eof.load()) {
        try {
            std::thread(Core::readerLoop, core_).detach();
            // Set after the thread exists, yet in time: the reader needs the same lock before it
            // can look at or clear this flag.
            core_->readerRunning = true;
        } catch (const std::system_error&) {
            core_->handler = nullptr;
        }
    } else {
        core_->wake();
    }
}

// Returns what can be read now without waiting, since the pipe's read end is non-blocking. An
// empty result means either nothing yet or the end; atEndOfFile tells them apart.
std::string FileHandle::availableData() {
    std::string out;
    if (!core_->fd) return out;
    char buf[65536];
    // A writer that never pauses must not keep one call going for ever.
    while (out.size() < (1u << 20)) {
        // The size is tested before each read, so the result can pass 1 MiB, by less than one
        // buffer.
        ssize_t n = read(core_->fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            core_->eof = true;
            break;
        }
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more now
    }
    return out;
}

std::string FileHandle::readDataToEndOfFile() {
    bool ended = false;
    return readDataToEndOfFile(std::chrono::steady_clock::time_point::max(), &ended);
}

std::string FileHandle::readDataToEndOfFile(std::chrono::steady_clock::time_point until,
                                            bool* ended) {
    std::string out;
    *ended = false;
    // A handle without a descriptor counts as ended with no data, so a reader of a failed pipe
    // does not wait.
    if (!core_->fd) {
        *ended = true;
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(core_->fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            core_->eof = true;
            *ended = true;
            break;
        }
        if (errno == EINTR) continue;
        // A real read error returns the data so far with ended left false.
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        int wait = -1;  // no deadline
        if (until != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // The cast rounds down, so one is added: with 2.4 ms left, count is 2 and poll waits 3
            // ms instead of waking early and spinning. A wait cut to INT_MAX simply goes round the
            // loop again.
            wait = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        }
        pollfd p{core_->fd.get(), POLLIN, 0};
        if (poll(&p, 1, wait) < 0 && errno != EINTR) break;
    }
    return out;
}

bool FileHandle::atEndOfFile() const {
    return core_->eof.load();
}

// The handle keeps ownership, so the caller must not close the number.
int FileHandle::fileDescriptor() const {
    return core_->fd.get();
}

// ---------------------------------------------------------------------------------------------
// Pipe

struct Pipe::Core {
    std::shared_ptr<FileHandle::Core> reader;
    std::mutex m;  // guards writeFd
    UniqueFd writeFd;

    // Does nothing when the end is already closed, so launch may call it again on its failure
    // path.
    void closeWriteEnd() {
        std::lock_guard<std::mutex> lock(m);
        writeFd.reset();
    }
};

// All or nothing: the descriptors are stored only once both ends and the wake descriptor exist. On
// failure the locals close what was opened and isValid stays false.
Pipe::Pipe() : core_(std::make_shared<Core>()) {
    core_->reader = std::make_shared<FileHandle::Core>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd rd = raiseDescriptor(fds[0]);
    UniqueFd wr = raiseDescriptor(fds[1]);
    UniqueFd wake = raiseDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!rd || !wr || !wake) return;
    // Only the parent's end is non-blocking; the child writes with ordinary blocking writes.
    fcntl(rd.get(), F_SETFL, fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    core_->reader->fd = std::move(rd);
    core_->reader->wakeFd = std::move(wake);
    core_->writeFd = std::move(wr);
}

FileHandle Pipe::fileHandleForReading() const {
    return FileHandle(core_->reader);
}

bool Pipe::isValid() const {
    return core_->reader->fd.valid();
}

// ---------------------------------------------------------------------------------------------
// Process

struct Process::Impl {
    // Moves from notLaunched to running to exited, or from notLaunched to failed. Nothing leads
    // back, so each Process gets one launch attempt.
    enum class State { notLaunched, running, exited, failed };

    mutable std::mutex m;  // guards the task's settings and state below (with cv)
    std::condition_variable cv;
    std::string launchPath;
    std::vector<std::string> arguments;
    std::optional<Pipe> standardOutput;
    bool discardsStandardStreams = false;
    bool startsNewSession = false;
    bool endsWithThisProcess = false;
    std::optional<std::vector<std::string>> environment;
    std::string currentDirectory;
    TerminationHandler terminationHandler;

    State state = State::notLaunched;
    pid_t pid = 0;
    pid_t group = 0;  // marked for the termination cleanup while the child runs
    int status = -1;
    TerminationReason reason = TerminationReason::exit;

    static void waitForChild(std::shared_ptr<Impl> impl);

    void signal(int sig, bool wholeGroup = false) {
        std::lock_guard<std::mutex> lock(m);
        // The child is reaped under this lock, so its pid cannot have been reused here; while
        // the leader is not reaped, its group's number cannot be either.
        if (state != State::running) return;
        // kill asks for the whole group, interrupt and terminate for the child alone. A negative
        // number addresses the group: for child 500 leading its own, kill(-500) also reaches the
        // processes it started there.
        const bool leads = endsWithThisProcess && !startsNewSession;
        ::kill(wholeGroup && leads ? -pid : pid, sig);
    }
};

// Runs on a detached thread, one per launched child. Launch holds the lock while starting it, so
// the first lock here waits until launch has finished.
void Process::Impl::waitForChild(std::shared_ptr<Impl> impl) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(impl->m);
        pid = impl->pid;
    }
    // Wait for the exit without reaping, so that signals sent meanwhile still reach our child.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    TerminationHandler handler;
    {
        std::lock_guard<std::mutex> lock(impl->m);
        // Forgotten before the reaping frees the number for another process.
        forgetGroupOnTermination(impl->group);
        impl->group = 0;
        int st = 0;
        pid_t r;
        do {
            r = waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        // The status is a signal number or an exit code, so it needs the reason beside it: 9 with
        // uncaughtSignal is SIGKILL, 9 with exit is the child's own exit(9).
        if (r == pid && WIFSIGNALED(st)) {
            impl->status = WTERMSIG(st);
            impl->reason = TerminationReason::uncaughtSignal;
        } else if (r == pid && WIFEXITED(st)) {
            impl->status = WEXITSTATUS(st);
            impl->reason = TerminationReason::exit;
        } else {
            impl->status = -1;  // reaped by someone else
        }
        // The state changes and the handler is taken under one lock, so a handler set meanwhile is
        // either called or refused by setTerminationHandler, never called twice.
        impl->state = State::exited;
        handler = std::move(impl->terminationHandler);
        impl->terminationHandler = nullptr;
    }
    // Waiters are let go before the handler runs, so waitUntilExit may return while the handler is
    // still at work.
    impl->cv.notify_all();
    if (handler) {
        Process self(impl);
        handler(self);
    }
}

Process::Process() : impl_(std::make_shared<Impl>()) {}

void Process::setLaunchPath(std::string launchPath) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->launchPath = std::move(launchPath);
}

std::string Process::launchPath() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->launchPath;
}

void Process::setArguments(std::vector<std::string> arguments) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->arguments = std::move(arguments);
}

std::vector<std::string> Process::arguments() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->arguments;
}

void Process::setStandardOutput(std::optional<Pipe> pipe) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->standardOutput = std::move(pipe);
}

std::optional<Pipe> Process::standardOutput() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->standardOutput;
}

void Process::setDiscardsStandardStreams(bool discards) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->discardsStandardStreams = discards;
}

void Process::setStartsNewSession(bool starts) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->startsNewSession = starts;
}

void Process::setEndsWithThisProcess(bool ends) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->endsWithThisProcess = ends;
}

void Process::setEnvironment(std::vector<std::string> environment) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->environment = std::move(environment);
}

void Process::setCurrentDirectoryPath(std::string logicalPath) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->currentDirectory = std::move(logicalPath);
}

void Process::setTerminationHandler(TerminationHandler handler) {
    // Declared before the lock, so a replaced handler's captures are destroyed after it is
    // released.
    TerminationHandler old;
    std::lock_guard<std::mutex> lock(impl_->m);
    if (impl_->state == Impl::State::exited) {
        old = std::move(handler);  // too late to be called
        return;
    }
    old = std::move(impl_->terminationHandler);
    impl_->terminationHandler = std::move(handler);
}

// Holds the lock from the state check to the end, so no setter can change the strings that argv
// and envp point into before the spawn.
bool Process::launch(Error* error) {
    // Only reports. A second launch ends here and leaves the state of the first untouched.
    auto fail = [&](int err, const std::string& context) {
        if (error) *error = Error::posix(err, context);
        return false;
    };

    std::unique_lock<std::mutex> lock(impl_->m);
    if (impl_->state != Impl::State::notLaunched) return fail(EINVAL, "process already launched");

    std::shared_ptr<Pipe::Core> pipe =
        impl_->standardOutput ? impl_->standardOutput->core_ : nullptr;
    // For failures of the launch itself: makes the state final and closes the write end, so a
    // reader of the pipe meets the end instead of waiting for a child that never ran.
    auto refuse = [&](int err, const std::string& context) {
        impl_->state = Impl::State::failed;
        if (pipe) pipe->closeWriteEnd();
        return fail(err, context);
    };

    const std::string& path = impl_->launchPath;
    if (path.empty() || path.front() != '/' || holdsNul(path))
        return refuse(EINVAL, "launch path must be absolute: " + path);
    for (auto& a : impl_->arguments)
        if (holdsNul(a)) return refuse(EINVAL, "argument holds a NUL byte");
    // A given environment replaces this process's own rather than adding to it: an empty list
    // starts the child with no variables, while none set passes environ on.
    std::vector<char*> envp;
    if (impl_->environment) {
        for (auto& e : *impl_->environment) {
            if (holdsNul(e) || e.find('=') == std::string::npos)
                return refuse(EINVAL, "environment entry is not NAME=value");
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    std::string directory;
    if (!impl_->currentDirectory.empty()) {
        const std::string& d = impl_->currentDirectory;
        if (d.front() != '/' || holdsNul(d)) return refuse(EINVAL, "working folder: " + d);
        directory = toHostPath(d);
    }

    std::string host = toHostPath(path);
    std::vector<char*> argv;
    // The child sees the path as the caller gave it; the translated host path is used only to find
    // the program.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : impl_->arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input is always empty, so a child that reads it meets the end at once and cannot
    // take this process's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (impl_->discardsStandardStreams) {
        // With a pipe, stream 1 is left for the dup2 below. Streams not redirected here are
        // inherited.
        if (!pipe) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    int rc = 0;
    if (pipe) {
        std::lock_guard<std::mutex> pipeLock(pipe->m);
        if (!pipe->writeFd)
            rc = EBADF;  // a pipe that failed, or was already handed to another child
        else
            posix_spawn_file_actions_adddup2(&actions, pipe->writeFd.get(), 1);
    }
    // Changed in the child only; this process's working folder is shared by all its threads.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // Nothing but the standard three crosses, whatever a caller left without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no blocked signals and default dispositions for the ones we send
    // it, whatever this process or its launching thread ignores or blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (impl_->startsNewSession)
        flags |= POSIX_SPAWN_SETSID;
    else if (impl_->endsWithThisProcess) {
        // Group 0 means a new group numbered like the child, which is what lets signal address it
        // as -pid. A new session already brings its own group, hence the else.
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    const bool marked = impl_->endsWithThisProcess && !impl_->startsNewSession;
    // Brackets the spawn together with endGroupLaunch, which must be reached on failure too and
    // then gets 0 for no group.
    if (marked) beginGroupLaunch();
    if (rc == 0)
        rc = posix_spawn(&pid, host.c_str(), &actions, &attr, argv.data(),
                         impl_->environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its copy now; ours must go, or the reader never sees the end of file.
    if (pipe) pipe->closeWriteEnd();
    if (marked) endGroupLaunch(rc == 0 ? pid : 0);
    if (rc != 0) return refuse(rc, "launch " + path);

    impl_->pid = pid;
    impl_->state = Impl::State::running;
    impl_->group = marked ? pid : 0;
    try {
        std::thread(Impl::waitForChild, impl_).detach();
    } catch (const std::system_error&) {
        // Without a waiter nobody would reap the child: end it here instead.
        ::kill(pid, SIGKILL);
        forgetGroupOnTermination(impl_->group);
        impl_->group = 0;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        impl_->state = Impl::State::failed;
        return fail(EAGAIN, "launch " + path);
    }
    return true;
}

// Returns at once for a process that was not launched or failed to launch, since only running is
// waited out.
void Process::waitUntilExit() {
    std::unique_lock<std::mutex> lock(impl_->m);
    impl_->cv.wait(lock, [&] { return impl_->state != Impl::State::running; });
}

bool Process::waitUntilExit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->state != Impl::State::running; });
}

void Process::kill() {
    impl_->signal(SIGKILL, true);
}

void Process::interrupt() {
    impl_->signal(SIGINT);
}

void Process::terminate() {
    impl_->signal(SIGTERM);
}

bool Process::isRunning() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->state == Impl::State::running;
}

// Gives -1 before the exit, after a failed launch, and when the child's status could not be
// collected.
int Process::terminationStatus() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->state == Impl::State::exited ? impl_->status : -1;
}

// Reads exit until the child has ended, so it means something only after that.
Process::TerminationReason Process::terminationReason() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->reason;
}

// 0 before a launch. The number is kept after the exit, when the system may already have given it
// to another process.
pid_t Process::processIdentifier() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->pid;
}

// ---------------------------------------------------------------------------------------------

ProcessResult runProcess(const std::string& launchPath, const std::vector<std::string>& arguments,
                         std::optional<std::chrono::milliseconds> deadline) {
    ProcessRun result;
    Pipe pipe;
    Process process;
    process.setLaunchPath(launchPath);
    process.setArguments(arguments);
    process.setStandardOutput(pipe);
    // Makes the child lead its own group, so the kill below also ends helpers it started there
    // that could keep the pipe open.
    if (deadline) process.setEndsWithThisProcess(true);
    Error launchError;
    if (!process.launch(&launchError))
        return SystemError{launchError.code ? launchError.code : EIO,
                           launchError.localizedDescription};
    if (!deadline) {
        // Read before waiting: a child that fills the pipe blocks until someone reads, so waiting
        // first could hang both. The end comes only when every holder of the write end has closed
        // it.
        result.output = pipe.fileHandleForReading().readDataToEndOfFile();
        process.waitUntilExit();
        result.status = process.terminationStatus();
        return result;
    }
    const auto until = std::chrono::steady_clock::now() + *deadline;
    bool ended = false;
    result.output = pipe.fileHandleForReading().readDataToEndOfFile(until, &ended);
    // What the reading left of the deadline, never negative. With 5 s allowed and output ending
    // after 4.2 s, the child gets 0.8 s more to exit.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now()));
    // Late in either of two ways: the output had not ended, or it had but the child was still
    // running.
    if (!ended || !process.waitUntilExit(left)) {
        result.timedOut = true;
        process.kill();
    }
    // Needed after a kill as well: the status is there only once the waiter thread has reaped the
    // child.
    process.waitUntilExit();
    result.status = process.terminationStatus();
    return result;
}

// Points the three streams at /dev/null instead of closing them, so files opened later cannot land
// on their numbers and receive stray output. If it cannot be opened, the streams stay as they are.
void detachStandardStreams() {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null.get(), fd);
    // Opened as one of the three itself: it stays, as that stream.
    if (null.get() <= 2) (void)null.release();
}

}  // namespace platform

namespace platform {

std::string toolTimedOutText(const std::string& launchPath, std::chrono::milliseconds deadline) {
    char seconds[32];
    // %g drops trailing zeros: 1500 ms gives "1.5" and 2000 ms gives "2".
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(deadline.count()) / 1000);
    return launchPath + " did not answer within " + seconds + " s";
}

}  // namespace platform
