#pragma once
// The uninstaller's own options of `scan` and `clean`: the related files of an application,
// the unused applications, the leftovers, and the clean of an application or of leftovers.

#include <optional>
#include <string>
#include <vector>

namespace host {

extern const char* const kUninstallUsage;

// `args` follow the scanner's name. nullopt for a scan without options of the uninstaller's
// own (the generic scan runs it); otherwise the exit status.
std::optional<int> commandUninstaller(bool clean, const std::vector<std::string>& args,
                                      const std::string& catalogue);

}  // namespace host
