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
//   that. Do not call it from a task of `thread`: the output would stay in the pipe. With
//   endsWithCaller the child is killed should this process end by SIGINT, SIGTERM or SIGHUP
//   while it runs (once the program has installed the termination cleanup).
// - TerminalUtilsClass::realTimeRunTerminal also interrupts the child (SIGINT) at the first
//   output after its feature's scan status reads suspend, and then calls finish("") at once;
//   nothing more is reported for that run. The feature is the object's featureIndex at that
//   output, so a change made while the tool runs counts from its next output.
//
// When `thread` refuses a run's termination task (it was stopped), finish is not called.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Types.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class TerminalUtils {
  public:
    using Int = platform::Int;
    using Finish = std::function<void(const std::string&)>;

    TerminalUtils() = default;
    virtual ~TerminalUtils() = default;

    static std::string runTerminal(const std::string& launchPath,
                                   const std::vector<std::string>& arguments);
    static void realTimeRunTerminal(const std::string& launchPath,
                                    const std::vector<std::string>& arguments,
                                    const std::shared_ptr<platform::SerialGCDService>& thread,
                                    Finish finish, bool endsWithCaller = false);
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

  private:
    // Shared with the runs, whose output events may come after this object is gone.
    std::shared_ptr<std::atomic<Int>> featureIndex_;
};

}  // namespace tessaly
