/*
 * Runs command-line tools as child processes and turns each run into an Outcome. The blocking path
 * hands the whole job to platform::runProcess and decodes the result. The streamed path creates
 * one shared StreamRun whose pipe and exit handlers queue tasks on a serial runner: output tasks
 * fill the buffer, and the termination task decodes it and calls finish. Both paths take their
 * time limit from one process-wide deadline and record overruns in one process-wide list.
 */
#include "Tessaly/Units/TerminalUtils.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Platform/Base/Guarded.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/ScanStatusTable.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;
using Outcome = TerminalUtils::Outcome;

// For tasks that need no fallback when the runner refuses them: the termination and failed-launch
// tasks are then dropped, and finish with them.
void ignoreRefusal(JThreadSatefy::THREADRUNERROR) {}

// Kept as a bare millisecond count in an atomic, so one thread may change the deadline while
// others start runs.
std::atomic<std::chrono::milliseconds::rep> toolDeadlineMs{
    TerminalUtils::defaultToolDeadline.count()};

platform::Guarded<std::vector<std::string>>& timedOut() {
    static platform::Guarded<std::vector<std::string>> tools;
    return tools;
}

void noteTimeout(const std::string& launchPath) {
    timedOut().with([&](std::vector<std::string>& tools) {
        // Search and insertion share one call to with(), so two runs of the same tool ending
        // together cannot both add its path. The log line below is still written for every
        // time-out.
        if (std::find(tools.begin(), tools.end(), launchPath) == tools.end())
            tools.push_back(launchPath);
    });
    LogService::shard().log(LogService::LogLevel::Info,
                            "TerminalUtils ended " + TerminalUtils::timeoutText(launchPath));
}

// One streamed run. buffer, stopped and finished are touched only inside tasks of thread,
// which never overlap.
struct StreamRun {
    std::shared_ptr<platform::SerialGCDService> thread;
    TerminalUtils::OutcomeFinish finish;
    // The owner's feature index when a stop interrupts the child, read at each output.
    std::shared_ptr<const std::atomic<platform::Int>> featureIndex;
    platform::Process process;
    platform::FileHandle reader;

    // Pipe reads: a refused output event drains the pipe outside any task.
    std::mutex readMutex;  // guards pipe reads into buffer and the flags below

    std::string buffer;
    bool stopped = false;   // interrupted; finish("") was called then
    bool finished = false;  // finish was called, or will never be
    std::atomic<bool> timedOut{false};  // set before the child is killed for its deadline
    std::string launchPath;

    std::string readAvailable() {
        std::lock_guard<std::mutex> lock(readMutex);
        return reader.availableData();
    }

    // The child has exited, so whatever it wrote is in the pipe already: read until none is
    // left, without waiting for writers that outlive it.
    std::string readRest() {
        // Held for the whole loop, so a drain by the output handler cannot take a piece out of the
        // middle.
        std::lock_guard<std::mutex> lock(readMutex);
        std::string out;
        for (;;) {
            std::string piece = reader.availableData();
            if (piece.empty()) break;
            out += piece;
        }
        return out;
    }

    // Marks the run finished before calling out, and moves the callback into a local so that it
    // can run only once and its captures are released on return. An empty callback is skipped.
    void callFinish(Outcome outcome) {
        finished = true;
        TerminalUtils::OutcomeFinish f = std::move(finish);
        finish = nullptr;
        if (f) f(outcome);
    }

    // Checks the scan status before reading, so output that arrives after a suspend is never
    // reported. Without a featureIndex the run is never interrupted this way. The pipe is read
    // even after finish, with the bytes thrown away, so a child that is slow to react to the
    // interrupt does not block on a full pipe.
    void outputTask() {
        if (!finished && !stopped && featureIndex &&
            ScanStatusTable::is(featureIndex->load(), ScanState::suspend)) {
            process.interrupt();
            stopped = true;
            Outcome outcome;
            outcome.launched = true;
            outcome.interrupted = true;
            callFinish(outcome);
        }
        std::string bytes = readAvailable();
        if (!finished) buffer += bytes;
    }

    void terminationTask() {
        // Removed even when finish was already called: the handler captures the run that owns this
        // reader, and would otherwise keep it alive.
        reader.setReadabilityHandler(nullptr);
        if (finished) return;
        Outcome outcome;
        outcome.launched = true;
        outcome.status = process.terminationStatus();
        if (timedOut.load()) {
            // What came before the deadline is only part of an answer.
            noteTimeout(launchPath);
            outcome.timedOut = true;
            buffer.clear();
            callFinish(outcome);
            return;
        }
        buffer += readRest();
        // Decoded only once complete, because a read may split a character: for é (C3 A9), one
        // piece can end in C3 and the next begin with A9, and neither is valid alone. Text that
        // fails to decode leaves outcome.text empty, while launched and status still stand.
        auto text = platform::text::decodeUTF8Strict(buffer);
        buffer.clear();
        if (text) outcome.text = std::move(*text);
        callFinish(outcome);
    }
};

// Returns only after the child has exited or failed to start. Both handlers hold the run, which
// keeps it alive for late events, and both are set before launch so that a very short run is not
// missed.
void streamRun(const std::string& launchPath, const std::vector<std::string>& arguments,
               std::shared_ptr<platform::SerialGCDService> thread,
               TerminalUtils::OutcomeFinish finish,
               std::shared_ptr<const std::atomic<platform::Int>> featureIndex,
               TerminalUtils::Deadline deadline = TerminalUtils::Deadline::tool) {
    if (!thread) thread = std::make_shared<platform::SerialGCDService>();
    auto run = std::make_shared<StreamRun>();
    run->thread = std::move(thread);
    run->finish = std::move(finish);
    run->featureIndex = std::move(featureIndex);
    run->launchPath = launchPath;

    platform::Pipe pipe;
    run->reader = pipe.fileHandleForReading();
    run->reader.setReadabilityHandler([run](platform::FileHandle&) {
        bool refused = false;
        // The refusal callback writes to a local of this handler, so this relies on syncRun
        // reporting a refusal before it returns.
        run->thread->syncRun([run] { run->outputTask(); },
                             [&refused](JThreadSatefy::THREADRUNERROR) { refused = true; });
        // A stopped runner refuses every later task: drain here so the child never blocks on
        // a full pipe and this handler is not called again for the same bytes.
        if (refused) run->readAvailable();
    });
    run->process.setTerminationHandler([run](platform::Process&) {
        run->thread->syncRun([run] { run->terminationTask(); }, ignoreRefusal);
    });
    run->process.setLaunchPath(launchPath);
    run->process.setArguments(arguments);
    run->process.setStandardOutput(pipe);
    run->process.setEndsWithThisProcess(true);

    if (!run->process.launch()) {
        // No termination handler comes for a child that never started.
        run->process.setTerminationHandler(nullptr);
        // Both handlers are cleared because each captures the run that holds them.
        run->reader.setReadabilityHandler(nullptr);
        run->thread->syncRun(
            [run] {
                if (!run->finished) run->callFinish(Outcome{});
            },
            ignoreRefusal);
        return;
    }
    // With Deadline::none the timed wait is skipped and only the unbounded one runs; otherwise
    // true means the child ended in time.
    if (deadline == TerminalUtils::Deadline::none ||
        run->process.waitUntilExit(TerminalUtils::toolDeadline()))
        return run->process.waitUntilExit();
    // Set before the kill, since the termination task may run as soon as the child dies and would
    // otherwise report the partial output as an ordinary result.
    run->timedOut = true;
    run->process.kill();
    run->process.waitUntilExit();
}

// An empty finish stays empty, so callFinish skips it; wrapped in the lambda it would look
// callable and throw when invoked.
TerminalUtils::OutcomeFinish textOnly(TerminalUtils::Finish finish) {
    if (!finish) return nullptr;
    return [finish = std::move(finish)](const Outcome& outcome) { finish(outcome.text); };
}

}  // namespace

TerminalUtils::Outcome TerminalUtils::run(const std::string& launchPath,
                                          const std::vector<std::string>& arguments) {
    Outcome outcome;
    platform::ProcessResult result = platform::runProcess(launchPath, arguments, toolDeadline());
    if (!result) return outcome;
    outcome.launched = true;
    outcome.status = result->status;
    if (result->timedOut) {
        outcome.timedOut = true;
        noteTimeout(launchPath);
        return outcome;
    }
    auto text = platform::text::decodeUTF8Strict(result->output);
    // Undecodable output changes only the text: with status 0 the run still counts as answered,
    // and failureText gives "" for it.
    outcome.text = text ? *text : "Error";
    return outcome;
}

std::string TerminalUtils::runTerminal(const std::string& launchPath,
                                       const std::vector<std::string>& arguments) {
    return run(launchPath, arguments).text;
}

void TerminalUtils::realTimeRunTerminal(const std::string& launchPath,
                                        const std::vector<std::string>& arguments,
                                        const std::shared_ptr<platform::SerialGCDService>& thread,
                                        Finish finish, Deadline deadline) {
    streamRun(launchPath, arguments, thread, textOnly(std::move(finish)), nullptr, deadline);
}

void TerminalUtils::realTimeRunTerminal(const std::string& launchPath,
                                        const std::vector<std::string>& arguments,
                                        const std::shared_ptr<platform::SerialGCDService>& thread,
                                        OutcomeFinish finish, Deadline deadline) {
    streamRun(launchPath, arguments, thread, std::move(finish), nullptr, deadline);
}

void TerminalUtils::setToolDeadline(std::chrono::milliseconds deadline) {
    // A negative deadline is stored as 0: -500 ms becomes 0 ms.
    toolDeadlineMs.store(std::max<std::chrono::milliseconds::rep>(deadline.count(), 0));
}

std::chrono::milliseconds TerminalUtils::toolDeadline() {
    return std::chrono::milliseconds(toolDeadlineMs.load());
}

std::vector<std::string> TerminalUtils::timedOutTools() {
    return timedOut().get();
}

void TerminalUtils::clearTimedOutTools() {
    timedOut().set({});
}

// The order matters: an unstarted or interrupted run still has the default status -1, and a killed
// one carries its own status, so testing status first would hide the real reason.
std::string TerminalUtils::failureText(const std::string& launchPath, const Outcome& outcome) {
    if (!outcome.launched) return launchPath + " could not be started";
    if (outcome.timedOut) return timeoutText(launchPath);
    if (outcome.interrupted) return launchPath + " was interrupted";
    if (outcome.status != 0) return launchPath + " ended with status " + std::to_string(outcome.status);
    return "";
}

std::string TerminalUtils::timeoutText(const std::string& launchPath) {
    return platform::toolTimedOutText(launchPath, toolDeadline());
}

std::string TerminalUtilsClass::runTerminal(const std::string& launchPath,
                                            const std::vector<std::string>& arguments) const {
    return TerminalUtils::runTerminal(launchPath, arguments);
}

void TerminalUtilsClass::realTimeRunTerminal(
    const std::string& launchPath, const std::vector<std::string>& arguments,
    const std::shared_ptr<platform::SerialGCDService>& thread, Finish finish) const {
    // Passes the shared index itself, not its current value, so setFeatureIndex also reaches runs
    // in progress. The default Deadline::tool applies.
    streamRun(launchPath, arguments, thread, textOnly(std::move(finish)), featureIndex_);
}

void TerminalUtilsClass::realTimeRunTerminal(
    const std::string& launchPath, const std::vector<std::string>& arguments,
    const std::shared_ptr<platform::SerialGCDService>& thread,
    TerminalUtils::OutcomeFinish finish) const {
    streamRun(launchPath, arguments, thread, std::move(finish), featureIndex_);
}

}  // namespace tessaly
