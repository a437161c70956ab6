#pragma once
// Runs a command-line tool as a child process (absolute path, argument vector, no shell;
// standard input /dev/null, standard error inherited) and hands back its standard output as
// text, either at once or streamed through a serial task runner.
//
// - runTerminal waits for the child and returns its whole output; "Error" when the output is
//   not UTF-8, "" when the tool cannot be started.
// - realTimeRunTerminal collects the output inside tasks of `thread` while the child runs and
//   calls finish once, on `thread`, with the whole text ("" when it is not UTF-8 or the tool
//   cannot be started). It returns once the child has exited; finish may run before or after
//   that. Do not call it from a task of `thread`: the output would stay in the pipe.
// - Every child leads a process group of its own, killed should this process end by SIGINT,
//   SIGTERM or SIGHUP while it runs (once the program has installed the termination cleanup),
//   and has a deadline, toolDeadline() (a minute unless set): a run still going then is killed
//   with the programs it started, counts as giving nothing (runTerminal "", finish("")), is
//   logged, and its launch path is kept in timedOutTools(). Deadline::none is for a tool whose
//   run time grows with its work (dd filling a volume) and that ends by itself.
// - TerminalUtilsClass::realTimeRunTerminal also interrupts the child (SIGINT) at the first
//   output after its feature's scan status reads suspend, and then calls finish("") at once;
//   nothing more is reported for that run. The feature is the object's featureIndex at that
//   output, so a change made while the tool runs counts from its next output.
//
// When `thread` refuses a run's termination task (it was stopped), finish is not called.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Types.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class TerminalUtils {
  public:
    using Int = platform::Int;
    using Finish = std::function<void(const std::string&)>;

    // What one run gave: the text runTerminal or finish gets, and how the run ended.
    struct Outcome {
        std::string text;
        bool launched = false;
        int status = -1;           // the exit status, or the signal that ended it
        bool timedOut = false;     // ended by its deadline
        bool interrupted = false;  // interrupted because its feature's scan was stopped
        // Started, ended by itself with status 0, within its deadline.
        bool answered() const { return launched && !timedOut && !interrupted && status == 0; }
    };
    using OutcomeFinish = std::function<void(const Outcome&)>;
    enum class Deadline { tool, none };

    TerminalUtils() = default;
    virtual ~TerminalUtils() = default;

    static std::string runTerminal(const std::string& launchPath,
                                   const std::vector<std::string>& arguments);
    static Outcome run(const std::string& launchPath, const std::vector<std::string>& arguments);
    static void realTimeRunTerminal(const std::string& launchPath,
                                    const std::vector<std::string>& arguments,
                                    const std::shared_ptr<platform::SerialGCDService>& thread,
                                    Finish finish, Deadline deadline = Deadline::tool);
    static void realTimeRunTerminal(const std::string& launchPath,
                                    const std::vector<std::string>& arguments,
                                    const std::shared_ptr<platform::SerialGCDService>& thread,
                                    OutcomeFinish finish, Deadline deadline = Deadline::tool);

    // The deadline of every run (but Deadline::none): a minute unless set.
    static constexpr std::chrono::milliseconds defaultToolDeadline{60000};
    static void setToolDeadline(std::chrono::milliseconds deadline);
    static std::chrono::milliseconds toolDeadline();
    // The launch paths of the runs their deadline ended, each once, in the order they ended,
    // since the start or the last clearTimedOutTools().
    static std::vector<std::string> timedOutTools();
    static void clearTimedOutTools();
    // "<launchPath> did not answer within <deadline>", the deadline in seconds.
    static std::string timeoutText(const std::string& launchPath);
    // Why a run gave no answer: "<launchPath> could not be started", the time-out text, "<launchPath>
    // was interrupted" or "<launchPath> ended with status N"; "" for a run that answered.
    static std::string failureText(const std::string& launchPath, const Outcome& outcome);
};

class TerminalUtilsClass {
  public:
    using Int = platform::Int;
    using Finish = TerminalUtils::Finish;

    explicit TerminalUtilsClass(Int featureIndex)
        : featureIndex_(std::make_shared<std::atomic<Int>>(featureIndex)) {}
    virtual ~TerminalUtilsClass() = default;
    TerminalUtilsClass(const TerminalUtilsClass&) = delete;
    TerminalUtilsClass& operator=(const TerminalUtilsClass&) = delete;

    // The finderID whose scan-status entry governs interruption, read at every output event.
    Int featureIndex() const { return featureIndex_->load(); }
    void setFeatureIndex(Int value) { featureIndex_->store(value); }

    std::string runTerminal(const std::string& launchPath,
                            const std::vector<std::string>& arguments) const;
    void realTimeRunTerminal(const std::string& launchPath,
                             const std::vector<std::string>& arguments,
                             const std::shared_ptr<platform::SerialGCDService>& thread,
                             Finish finish) const;
    void realTimeRunTerminal(const std::string& launchPath,
                             const std::vector<std::string>& arguments,
                             const std::shared_ptr<platform::SerialGCDService>& thread,
                             TerminalUtils::OutcomeFinish finish) const;

  private:
    // Shared with the runs, whose output events may come after this object is gone.
    std::shared_ptr<std::atomic<Int>> featureIndex_;
};

}  // namespace tessaly
