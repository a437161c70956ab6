#pragma once
// `tessaly-host helper install|status|close`: the privileged helper's installation and
// connection, by hand.

#include <string>
#include <vector>

namespace host {

extern const char* const kHelperUsage;

int commandHelper(const std::vector<std::string>& args);

}  // namespace host
