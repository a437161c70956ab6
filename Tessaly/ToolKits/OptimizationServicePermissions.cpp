// The privacy permissions of one application: read from both TCC databases, reset with tccutil.
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/PermissionReset.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly {
namespace {

// Columns are looked up by name below, so their order in the table does not matter.
constexpr const char* kAccessStatement = "select * from access;";

// Adds to the table it is given, so a second call merges its services into those of the first. A
// database that cannot be opened adds nothing.
void readAccessTable(SqliteTool& tool, const std::string& path,
                     OptimizationService::PermissionTable& table) {
    // Another application's database: never created, never written; its absence is a line in
    // the log.
    if (!tool.openDBReadOnly(path)) return;
    // The statement is passed twice: rows are fetched only when the first pass reports success.
    if (tool.executionSQL(kAccessStatement).first) {
        for (const SqlRow& row : tool.queryDBData(kAccessStatement)) {
            auto client = row.find("client");
            auto service = row.find("service");
            // Clients differing only in case share one set, and a service found in both databases
            // is kept once. A row without one of the columns is filed under "".
            table[client == row.end() ? "" : platform::text::lowercased(client->second)].insert(
                service == row.end() ? "" : service->second);
        }
    }
    // Also reached when the statement failed, so the tool is closed before it opens the next
    // database.
    tool.closeDB(path, true);
}

}  // namespace

OptimizationService::PermissionTable OptimizationService::singleApplicationPermission(
    const std::string& bundleID) {
    SqliteTool tool;
    PermissionTable table;
    readAccessTable(
        tool,
        "/Users/" + platform::NSUserName() + "/Library/Application Support/com.apple.TCC/TCC.db",
        table);
    readAccessTable(tool, "/Library/Application Support/com.apple.TCC/TCC.db", table);
    // Must be lowered the same way as the table's keys: "com.Example.App" is found only as
    // "com.example.app", which is also the key the caller gets back.
    const std::string key = platform::text::lowercased(bundleID);
    auto found = table.find(key);
    if (found == table.end()) return {};
    return {{key, found->second}};
}

bool OptimizationService::cleanSinglePermission(
    PrivacyScanService::AppPermissionsName permisssionName, const std::string& bundleID) {
    // An empty failure text is the only sign of success, so any failure must return some words.
    return cleanSinglePermissionFailure(permisssionName, bundleID).empty();
}

std::string OptimizationService::cleanSinglePermissionFailure(
    PrivacyScanService::AppPermissionsName permisssionName, const std::string& bundleID) {
    // A service without a short name has nothing tccutil knows it by.
    const std::string service = PrivacyScanService::getCateogoryName(permisssionName);
    if (service.empty())
        return "/usr/bin/tccutil was not run: " + PrivacyScanService::rawValue(permisssionName) +
               " has no short name it knows";
    return PermissionReset::resetFailure(service, bundleID);
}

}  // namespace tessaly
