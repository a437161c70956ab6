/*
 * Prepares what permission tests read: databases built from a single SQL script, and shell tools
 * that log their calls for recordedCalls to read back line by line.
 */
#include "tests/support/PermissionStores.h"

#include <sstream>

#include "tests/support/SqliteDatabase.h"

namespace testsupport {
namespace {

// A single-quoted shell word.
std::string quoted(const std::string& text) {
    // A quote inside closes the word, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// SQL doubles a quote inside a literal: it's becomes 'it''s'.
std::string sqlText(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string userPermissionDatabase(const std::string& home) {
    return home + "/Library/Application Support/com.apple.TCC/TCC.db";
}

std::string systemPermissionDatabase() {
    return "/Library/Application Support/com.apple.TCC/TCC.db";
}

void makePermissionDatabase(TempRoot& root, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& rows) {
    // The folder is everything before the last slash, so the path must contain one.
    root.mkdir(path.substr(0, path.rfind('/')));
    std::string sql =
        "create table access(service text not null, client text not null, client_type integer,"
        " auth_value integer);";
    // Every row gets client_type 0 and auth_value 2; without rows the table is still created,
    // empty.
    for (const auto& [service, client] : rows)
        sql +=
            "insert into access values(" + sqlText(service) + ", " + sqlText(client) + ", 0, 2);";
    makeDatabase(path, sql);
}

void writeRecordingTool(TempRoot& root, const std::string& tool, const std::string& log,
                        const std::string& output, int status) {
    // The '%s' format prints the output as it stands, percent signs included, and adds no newline.
    // An argument containing a newline takes several log lines, which recordedCalls returns
    // separately.
    root.writeTool(tool, "echo \"$*\" >> " + quoted(root.host(log)) + "\nprintf '%s' " +
                             quoted(output) + "\nexit " + std::to_string(status) + "\n");
}

std::vector<std::string> recordedCalls(TempRoot& root, const std::string& log) {
    std::vector<std::string> lines;
    if (!root.exists(log)) return lines;
    std::istringstream in(root.read(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
