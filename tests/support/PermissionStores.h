#pragma once
// The privacy permission databases under a test root, and command-line fakes that record how
// they were called. Paths are logical.

#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

std::string userPermissionDatabase(const std::string& home);
std::string systemPermissionDatabase();  // "/Library/Application Support/com.apple.TCC/TCC.db"

// A TCC.db with the table `access(service, client, client_type, auth_value)` and these rows,
// each {service, client}.
void makePermissionDatabase(TempRoot& root, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& rows);

// An executable at the tool's logical path that appends its arguments, joined by blanks, as one
// line to the log (a logical path), prints the output and exits with the status.
void writeRecordingTool(TempRoot& root, const std::string& tool, const std::string& log,
                        const std::string& output = "", int status = 0);
// The log's lines; none when the tool never ran.
std::vector<std::string> recordedCalls(TempRoot& root, const std::string& log);

}  // namespace testsupport
