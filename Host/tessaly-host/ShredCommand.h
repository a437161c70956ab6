#pragma once
// `tessaly-host shred PATH...`: shreds files and folders and prints the report.

#include <string>
#include <vector>

namespace host {

extern const char* const kShredUsage;

int commandShred(const std::vector<std::string>& args);

}  // namespace host
