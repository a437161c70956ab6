#pragma once
// `tessaly-host scan` and `tessaly-host modules`.

#include <string>
#include <vector>

namespace host {

extern const char* const kScanUsage;

int commandModules(const std::vector<std::string>& args, const std::string& catalogue);
int commandScan(const std::vector<std::string>& args, const std::string& catalogue);

}  // namespace host
