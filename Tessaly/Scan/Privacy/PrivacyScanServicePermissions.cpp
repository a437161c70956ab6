// The permissions applications hold in the user's and the system's privacy databases, one
// application item per installed application with a row per offered service. Read on the
// calling thread; the items are counted and handed to the category on a runner of the scan's
// own, which calls finish after the last application.
#include <map>
#include <set>
#include <utility>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly {
namespace {

using CategoryPtr = PrivacyScanService::CategoryPtr;
using FilePtr = std::shared_ptr<FileInformation>;
using Rows = std::vector<FilePtr>;
using platform::JThreadSatefy;

constexpr const char* kAccessStatement = "select * from access;";
constexpr Int kPrivacyKind = rawValue(FilesKind::Privacy);

// Removes each ".app" in the text, not just one at its end; "Notes.app" gives "Notes".
std::string withoutApp(std::string text) {
    for (size_t at; (at = text.find(".app")) != std::string::npos;) text.erase(at, 4);
    return text;
}

// One run: what done() shares with the reading thread.
struct PermissionScan : std::enable_shared_from_this<PermissionScan> {
    // Shared ownership keeps the run alive: each queued step holds it, while
    // scanApplicationPermission() lets go of its own pointer on return.
    CategoryPtr category;
    PrivacyScanService::Finish finish;
    std::shared_ptr<platform::SerialGCDService> runner;
    // Lowercased client to the raw service names found for it. It is complete before the first
    // application() call and must not change afterwards, since done() compares its count with the
    // table's size.
    std::map<std::string, std::set<std::string>> table;
    Rows list;                // appended on the reading thread only, read by the last count
    size_t finishedKeys = 0;  // runner steps only

    // Counts one client as handled. application() calls it exactly once on each of its paths; a
    // path without the call would keep finish from ever running, and a second call could bring it
    // too early.
    void done() {
        auto self = shared_from_this();
        platform::asyncRunRetrying(runner, [self] {
            // With three clients the first two steps return here and the third goes on. That last
            // step is queued after the last push to list, so the list is complete when it is read.
            if (++self->finishedKeys != self->table.size()) return;
            // The category's earlier children are replaced, not added to.
            self->category->childrens = self->list;
            if (self->finish) self->finish();
        });
    }

    // Adds one database's rows to the table. It is called for the user's database and then the
    // system's, so a client found in both gets the union of its services.
    void read(SqliteTool& tool, const std::string& path) {
        // A missing database contributes nothing (and a line in the log).
        if (!tool.openDBReadOnly(path)) return;
        if (tool.executionSQL(kAccessStatement).first) {
            for (const SqlRow& row : tool.queryDBData(kAccessStatement)) {
                auto client = row.find("client");
                auto service = row.find("service");
                const std::string key =
                    client == row.end() ? "" : platform::text::lowercased(client->second);
                const std::string name = service == row.end() ? "" : service->second;
                // Services without a known permission or without a category name are left out
                // here, so a client that has no others never enters the table and gets no item.
                auto permission = PrivacyScanService::AppPermissionsNameFromRawValue(name);
                if (!permission || PrivacyScanService::getCateogoryName(*permission).empty())
                    continue;
                // Lowercasing joins clients that differ only in case, and the set keeps a service
                // named by both databases once.
                table[key].insert(name);
            }
        }
        tool.closeDB(path, true);
    }

    // Turns one client into an item with a row per service. A client with no installed
    // application, or whose resource values can't be read, adds no item but is still counted.
    void application(const std::string& client, const std::set<std::string>& services) {
        std::optional<platform::URL> url =
            platform::NSWorkspace::sharedWorkspace()->URLForApplicationWithBundleIdentifier(client);
        if (!url) return done();
        const std::string name = withoutApp(url->lastPathComponent());
        auto values = url->resourceValues({platform::NSURLEffectiveIconKey});
        if (!values) return done();
        const std::string title =
            withoutApp(platform::URL::fileURLWithPath(name, false).lastPathComponent());
        // The position is the current size of the list, so skipped clients leave no gap. The set
        // of raw service names travels with the item, while each row carries its own permission
        // value.
        FilePtr item = std::make_shared<FileInformation>(
            rawValue(CheckState::unchecked), static_cast<Int>(list.size()), 0, title,
            values->effectiveIcon.value_or(platform::Image()), 0, platform::Date::now(), *url, "",
            true, true, std::any(services), Rows{}, category, kPrivacyKind, 1, nullptr);
        Rows rows;
        for (const std::string& service : services) {
            auto permission = PrivacyScanService::AppPermissionsNameFromRawValue(service);
            if (!permission) continue;
            rows.push_back(std::make_shared<FileInformation>(
                rawValue(CheckState::unchecked), static_cast<Int>(rows.size()), item->finderID(),
                service, platform::Image(), 0, platform::Date::now(), platform::URL(), "", true,
                false, std::any(*permission), Rows{}, nullptr, kPrivacyKind, 1, item));
        }
        // The rows are attached after the loop because each of them already needs the item as its
        // parent.
        item->childrens = std::move(rows);
        list.push_back(item);
        done();
    }
};

}  // namespace

// Both databases are read before any client is handled, since the table's final size is the number
// of steps to wait for.
void PrivacyScanService::scanApplicationPermission(
    const CategoryPtr& applicationPermissionsCategory, Finish finish) {
    if (!applicationPermissionsCategory) {
        if (finish) finish();
        return;
    }
    auto scan = std::make_shared<PermissionScan>();
    scan->category = applicationPermissionsCategory;
    scan->finish = std::move(finish);
    SqliteTool tool;
    scan->read(tool, "/Users/" + platform::NSUserName() +
                         "/Library/Application Support/com.apple.TCC/TCC.db");
    scan->read(tool, "/Library/Application Support/com.apple.TCC/TCC.db");
    scan->runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    // With no clients no step would ever be queued, so finish is called right here on the calling
    // thread and the category's children stay as they were.
    if (scan->table.empty()) {
        if (scan->finish) scan->finish();
        return;
    }
    for (const auto& [client, services] : scan->table) scan->application(client, services);
}

}  // namespace tessaly
