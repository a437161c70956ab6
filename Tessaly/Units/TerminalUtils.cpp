#include "Tessaly/Units/TerminalUtils.h"

#include <mutex>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Text.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {
namespace {

using platform::JThreadSatefy;

void ignoreRefusal(JThreadSatefy::THREADRUNERROR) {}

// One streamed run. buffer, stopped and finished are touched only inside tasks of thread,
// which never overlap.
struct StreamRun {
    std::shared_ptr<platform::SerialGCDService> thread;
    TerminalUtils::Finish finish;
    // The owner's feature index when a stop interrupts the child, read at each output.
    std::shared_ptr<const std::atomic<platform::Int>> featureIndex;
    platform::Process process;
    platform::FileHandle reader;

    // Pipe reads: a refused output event drains the pipe outside any task.
    std::mutex readMutex;

    std::string buffer;
    bool stopped = false;   // interrupted; finish("") was called then
    bool finished = false;  // finish was called, or will never be

    std::string readAvailable() {
        std::lock_guard<std::mutex> lock(readMutex);
        return reader.availableData();
    }

    // The child has exited, so whatever it wrote is in the pipe already: read until none is
    // left, without waiting for writers that outlive it.
    std::string readRest() {
        std::lock_guard<std::mutex> lock(readMutex);
        std::string out;
        for (;;) {
            std::string piece = reader.availableData();
            if (piece.empty()) break;
            out += piece;
        }
        return out;
    }

    void callFinish(const std::string& text) {
        finished = true;
        TerminalUtils::Finish f = std::move(finish);
        finish = nullptr;
        if (f) f(text);
    }

    void outputTask() {
        if (!finished && !stopped && featureIndex &&
            SuperScanService::scanStatusIs(featureIndex->load(),
                                           SuperScanService::ScanState::suspend)) {
            process.interrupt();
            stopped = true;
            callFinish("");
        }
        std::string bytes = readAvailable();
        if (!finished) buffer += bytes;
    }

    void terminationTask() {
        reader.setReadabilityHandler(nullptr);
        if (finished) return;
        buffer += readRest();
        auto text = platform::text::decodeUTF8Strict(buffer);
        buffer.clear();
        callFinish(text ? *text : std::string());
    }
};

void streamRun(const std::string& launchPath, const std::vector<std::string>& arguments,
               std::shared_ptr<platform::SerialGCDService> thread, TerminalUtils::Finish finish,
               std::shared_ptr<const std::atomic<platform::Int>> featureIndex,
               bool endsWithCaller = false) {
    if (!thread) thread = std::make_shared<platform::SerialGCDService>();
    auto run = std::make_shared<StreamRun>();
    run->thread = std::move(thread);
    run->finish = std::move(finish);
    run->featureIndex = std::move(featureIndex);

    platform::Pipe pipe;
    run->reader = pipe.fileHandleForReading();
    run->reader.setReadabilityHandler([run](platform::FileHandle&) {
        bool refused = false;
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
    run->process.setEndsWithThisProcess(endsWithCaller);

    if (!run->process.launch()) {
        // No termination handler comes for a child that never started.
        run->process.setTerminationHandler(nullptr);
        run->reader.setReadabilityHandler(nullptr);
        run->thread->syncRun(
            [run] {
                if (!run->finished) run->callFinish("");
            },
            ignoreRefusal);
        return;
    }
    run->process.waitUntilExit();
}

}  // namespace

std::string TerminalUtils::runTerminal(const std::string& launchPath,
                                       const std::vector<std::string>& arguments) {
    platform::ProcessResult result = platform::runProcess(launchPath, arguments);
    if (!result.launched) return "";
    auto text = platform::text::decodeUTF8Strict(result.output);
    return text ? *text : "Error";
}

void TerminalUtils::realTimeRunTerminal(const std::string& launchPath,
                                        const std::vector<std::string>& arguments,
                                        const std::shared_ptr<platform::SerialGCDService>& thread,
                                        Finish finish, bool endsWithCaller) {
    streamRun(launchPath, arguments, thread, std::move(finish), nullptr, endsWithCaller);
}

std::string TerminalUtilsClass::runTerminal(const std::string& launchPath,
                                            const std::vector<std::string>& arguments) const {
    return TerminalUtils::runTerminal(launchPath, arguments);
}

void TerminalUtilsClass::realTimeRunTerminal(
    const std::string& launchPath, const std::vector<std::string>& arguments,
    const std::shared_ptr<platform::SerialGCDService>& thread, Finish finish) const {
    streamRun(launchPath, arguments, thread, std::move(finish), featureIndex_);
}

}  // namespace tessaly
