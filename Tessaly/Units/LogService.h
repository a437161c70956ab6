#pragma once
// The library's one log: dated entries appended to "<bid>FrameworkLog.txt" in the host's
// support folder, written through a serial runner of its own. A call returns once its entry
// has been written (or dropped).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/URL.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class LogService {
public:
    enum class LogLevel { Debug, Info };
    static std::optional<LogLevel> LogLevelFromRawValue(const std::string& raw);
    static std::string rawValue(LogLevel level);

    static LogService& shard();

    // Creates the folder and the empty log file when they are missing; keeps an existing file.
    LogService();
    ~LogService();

    platform::URL logPath() const;
    void setLogPath(const platform::URL& url);
    std::shared_ptr<platform::SerialGCDService> serialQueue() const;
    void setSerialQueue(std::shared_ptr<platform::SerialGCDService> queue);

    std::string dateToString(const std::string& dateFormat = "yyyy-MM-dd HH:mm:ss") const;
    void log(LogLevel level, const std::string& txt);
    // One line per pair, each followed by an empty line, in the order given. Never pass secrets.
    void logDict(LogLevel level, const std::vector<std::pair<std::string, std::string>>& txt);

    // The folder name used when the host bundle has no identifier.
    static constexpr const char* fallbackBundleIdentifier = "Tessaly";

private:
    void write(LogLevel level, const std::string& body);

    mutable std::mutex mutex_;  // guards logPath_ and serialQueue_
    platform::URL logPath_;
    std::shared_ptr<platform::SerialGCDService> serialQueue_;
};

}  // namespace tessaly
