/*
 * Works out a log path in the user's support folder and appends entries to that file one by one.
 * The constructor prepares folder, file and queue; log and logDict both end in write, which builds
 * and appends the entry inside a run on the serial queue. The mutex covers just the path and queue
 * fields, which are copied out under it, so it is not held during file work.
 */
#include "Tessaly/Units/LogService.h"

#include "Platform/Base/Date.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/FileSystem/FileAppend.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"

namespace tessaly {

// The match is exact, case included: "debug" gives nullopt.
std::optional<LogService::LogLevel> LogService::LogLevelFromRawValue(const std::string& raw) {
    if (raw == "Debug") return LogLevel::Debug;
    if (raw == "Info") return LogLevel::Info;
    return std::nullopt;
}

std::string LogService::rawValue(LogLevel level) {
    return level == LogLevel::Debug ? "Debug" : "Info";
}

LogService& LogService::shard() {
    static LogService* instance = new LogService();  // lives until the process ends
    return *instance;
}

LogService::LogService() {
    std::string bid = platform::Bundle::main().bundleIdentifier().value_or(fallbackBundleIdentifier);
    const std::string home = "/Users/" + platform::NSUserName();
    std::string folder = home + "/Library/Application Support/" + bid;
    auto fm = platform::FileManager::defaultManager();
    // Only below a home that is there: a login name with no home under the root (root on a
    // machine without /Users) must not have one made for the log, whose entries are then dropped.
    bool homeFolder = false;
    if (!fm->fileExists(folder) && fm->fileExists(home, &homeFolder) && homeFolder)
        fm->createDirectory(folder, true, nullptr);
    // Without a bundle identifier the path ends in "Tessaly/TessalyFrameworkLog.txt".
    std::string file = folder + "/" + bid + "FrameworkLog.txt";
    logPath_ = platform::URL::fileURLWithPath(file, false);
    if (!fm->fileExists(file)) fm->createFile(file, std::nullopt, 0600);
    serialQueue_ = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
}

LogService::~LogService() = default;

platform::URL LogService::logPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logPath_;
}
void LogService::setLogPath(const platform::URL& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    logPath_ = url;
}
std::shared_ptr<platform::SerialGCDService> LogService::serialQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serialQueue_;
}
void LogService::setSerialQueue(std::shared_ptr<platform::SerialGCDService> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    serialQueue_ = std::move(queue);
}

std::string LogService::dateToString(const std::string& dateFormat) const {
    return platform::formatLocal(platform::Date::now(), dateFormat);
}

void LogService::write(LogLevel level, const std::string& body) {
    // This copy keeps the queue alive through the run even if setSerialQueue swaps it meanwhile.
    // With a null queue the entry is dropped silently.
    auto queue = serialQueue();
    if (!queue) return;
    // Capturing body by reference relies on the call waiting for the run to end; a run that
    // outlived the call would need its own copy.
    queue->syncRun(
        [this, level, &body] {
            // The time is taken inside the run, not when the caller asked, so stamps are made in
            // the order of writing. An entry looks like "<yyyy-MM-dd HH:mm:ss:Debug>:body".
            std::string entry = "<" + dateToString() +
                                (level == LogLevel::Debug ? ":Debug>:" : ":Info>:") + body + "\n";
            platform::appendToExistingFile(logPath().path(), entry);
        },
        [](platform::JThreadSatefy::THREADRUNERROR) {});
}

void LogService::log(LogLevel level, const std::string& txt) { write(level, txt); }

void LogService::logDict(LogLevel level,
                         const std::vector<std::pair<std::string, std::string>>& txt) {
    std::string body;
    // The leading line break puts the first pair below the stamp: (a,1), (b,2) gives
    // "\na:1\n\nb:2\n", and write adds one more break.
    for (auto& [k, v] : txt) body += "\n" + k + ":" + v + "\n";
    write(level, body);
}

}  // namespace tessaly
