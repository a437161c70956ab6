#pragma once
// `tessaly-host plugin disable|enable PATH`, `helper-tools`, `task ...` and `permissions`: the
// maintenance and optimisation operations that are no scan of a feature.

#include <string>
#include <vector>

namespace host {

extern const char* const kMaintenanceUsage;

int commandPlugin(const std::vector<std::string>& args);
int commandHelperTools(const std::vector<std::string>& args);
int commandTask(const std::vector<std::string>& args);
int commandPermissions(const std::vector<std::string>& args);

}  // namespace host
