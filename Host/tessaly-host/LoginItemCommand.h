#pragma once
// `tessaly-host login-item on|off LABEL`: lists the login items and switches one service.

#include <string>
#include <vector>

namespace host {

extern const char* const kLoginItemUsage;

int commandLoginItem(const std::vector<std::string>& args);

}  // namespace host
