#pragma once
// The system log (NSLog): one line per message on standard error, dated and marked with the
// process, apart from the library's own log file.

#include <functional>
#include <string>

namespace platform {

void NSLog(const std::string& text);

// Test hook: receives each message text in place of standard error; null restores it.
using SystemLogSink = std::function<void(const std::string& text)>;
void setSystemLogSink(SystemLogSink sink);

}  // namespace platform
