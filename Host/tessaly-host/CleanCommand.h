#pragma once
// `tessaly-host clean`: scan, check what was asked, clean, print the finish.

#include <string>
#include <vector>

namespace host {

extern const char* const kCleanUsage;

int commandClean(const std::vector<std::string>& args, const std::string& catalogue);

}  // namespace host
