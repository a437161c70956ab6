#pragma once
// Child processes, the pipe that carries their standard output, and the pipe's reading end.
//
// Process, Pipe and FileHandle are references, as the platform's objects are: copies share one
// underlying object. That lets the internal threads hand a handler a live object even after the
// caller's own copy is gone, and lets a child be reaped whatever happens to the caller.
//
// A child is started with posix_spawn from an absolute logical path mapped through the
// file-system root (a test places a fake tool at <root>/usr/bin/mdls), with an argument vector,
// never through a shell and never searched on PATH. Its standard input is /dev/null, its
// standard output the pipe (or the parent's when no pipe is set), its standard error the
// parent's. No other descriptor reaches it.
//
// Byte buffers are std::string: they hold raw bytes, not checked text.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Base/Error.h"
#include "Platform/Base/Result.h"

namespace platform {

class FileHandle {
  public:
    using ReadabilityHandler = std::function<void(FileHandle&)>;

    FileHandle();  // a handle on nothing: reads give no bytes

    // Called on an internal reader thread once per readable event, until the handler is removed
    // (nullptr) or the end of file has been seen. The handler reads for itself with
    // availableData(); a handler that leaves bytes unread is called again for them. Removing the
    // handler stops further calls at once but does not wait for a call already running, so a
    // handler may remove itself, or be removed by code its own call is waiting for.
    void setReadabilityHandler(ReadabilityHandler handler);

    // The bytes readable now, without waiting; empty when none are there or at end of file.
    std::string availableData();

    // Reads until every writer has closed its end, waiting for more as needed.
    std::string readDataToEndOfFile();
    // The same, but waits no later than `until`; *ended tells whether the end of file came.
    std::string readDataToEndOfFile(std::chrono::steady_clock::time_point until, bool* ended);

    // True once a read has met the end of file.
    bool atEndOfFile() const;

    int fileDescriptor() const;

    struct Core;
    explicit FileHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  private:
    std::shared_ptr<Core> core_;
};

class Pipe {
  public:
    // Makes the pipe. When the system refuses one (no descriptors left), the pipe reads as empty
    // and a process given it fails to launch.
    Pipe();

    FileHandle fileHandleForReading() const;
    bool isValid() const;

    struct Core;

  private:
    friend class Process;
    std::shared_ptr<Core> core_;
};

class Process {
  public:
    enum class TerminationReason { exit = 1, uncaughtSignal = 2 };
    using TerminationHandler = std::function<void(Process&)>;

    Process();

    void setLaunchPath(std::string launchPath);  // absolute logical path
    std::string launchPath() const;
    void setArguments(std::vector<std::string> arguments);
    std::vector<std::string> arguments() const;
    void setStandardOutput(std::optional<Pipe> pipe);
    std::optional<Pipe> standardOutput() const;
    // Standard output (unless a pipe is set) and standard error go to /dev/null instead of this
    // process's own: a daemon must not hold its starter's terminal or output pipe open.
    void setDiscardsStandardStreams(bool discards);
    // The child leads a session of its own: no signal of this process's terminal reaches it.
    void setStartsNewSession(bool starts);
    // The child leads a process group of its own that the termination cleanup kills when this
    // process ends by SIGINT, SIGTERM or SIGHUP (see TerminationCleanup.h): work that must not
    // outlive its caller. Not with a session of its own.
    void setEndsWithThisProcess(bool ends);
    // The child's whole environment ("NAME=value" entries); unset, it gets this process's.
    void setEnvironment(std::vector<std::string> environment);
    // The child's working folder, a logical path; unset, it gets this process's.
    void setCurrentDirectoryPath(std::string logicalPath);

    // Called once, on an internal thread, after the child has exited and been reaped, also when
    // every caller's copy of the process is gone by then. Set it before launch(): a handler set
    // after the exit has been handled is not called. It is released after the call.
    void setTerminationHandler(TerminationHandler handler);

    // Starts the child. False (with *error) when it cannot be started: a relative or missing
    // launch path, one that is not executable, a NUL inside the path or an argument, a second
    // launch. A failed launch closes the pipe's writing end, so a reader of the pipe sees the end
    // of file at once; no termination handler is called for it.
    bool launch(Error* error = nullptr);

    // Returns once the child has exited and been reaped (at once when it was never launched).
    // Does not wait for the termination handler.
    void waitUntilExit();
    // The same, waiting at most `timeout`; true once the child has exited (or never ran).
    bool waitUntilExit(std::chrono::milliseconds timeout);

    void interrupt();  // SIGINT, only while the child has not been reaped
    void terminate();  // SIGTERM, likewise
    // SIGKILL, likewise: to the child's whole process group when it leads one (a tool that is
    // a script ends with the programs it started), else to the child alone.
    void kill();

    bool isRunning() const;
    // The exit status, or the number of the signal that ended the child; -1 before the exit and
    // for a process that never started.
    int terminationStatus() const;
    TerminationReason terminationReason() const;
    pid_t processIdentifier() const;  // 0 before launch

    struct Impl;
    explicit Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

// What a tool that did start did.
struct ProcessRun {
    int status = -1;        // terminationStatus()
    std::string output;     // everything the child wrote to its standard output
    bool timedOut = false;  // the deadline passed first: the child was killed, output is partial
};
using ProcessResult = Result<ProcessRun>;

// Runs a tool to its end and collects its standard output, reading while it runs so that a child
// writing more than a pipe holds never blocks. A tool that cannot be started fails with the
// launch's error and no output. With a deadline the child leads a process group of its own
// (ended with this process, see setEndsWithThisProcess); should it not have exited and closed
// its output by then, the group is killed and the run says timedOut.
ProcessResult runProcess(const std::string& launchPath, const std::vector<std::string>& arguments,
                         std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The line a tool that ran past its deadline fails with: "<launchPath> did not answer within
// <seconds> s".
std::string toolTimedOutText(const std::string& launchPath, std::chrono::milliseconds deadline);

// Points standard input, output and error at /dev/null: a daemon keeps none of the descriptors
// of whoever started it (a pipe its starter reads would otherwise stay open for as long as it
// runs).
void detachStandardStreams();

}  // namespace platform
