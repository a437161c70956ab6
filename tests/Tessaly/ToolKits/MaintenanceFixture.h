/*
 * Gives a test its own surroundings: a temporary file tree, a main bundle with a known identifier,
 * a redirected log and a fake helper client whose proxy records requests. SetUp puts these into
 * process-wide places, and TearDown restores the former bundle and log path and takes the fake
 * client out. Tests build scan entries and categories, pass them to the service, and catch its
 * callback in a Completion, which is locked because the callback may come from another thread.
 */
#pragma once
// Shared pieces of the maintenance and optimisation tests: a host bundle whose identifier names
// the helper's service, the shared fake helper in place of the helper client, plug-in bundles,
// and waiting for a completion.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/MaintenanceService.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempRoot.h"

namespace tessaly {
// Lives in the type's own namespace so that argument-dependent lookup finds it when std::vector
// and std::tuple compare their elements inside the test macros.
inline bool operator==(const ExtensionFinishItem& a, const ExtensionFinishItem& b) {
    return a.url.path() == b.url.path() && a.status == b.status && a.text == b.text;
}
}  // namespace tessaly

namespace maintenancetest {

using platform::PlistDict;
using platform::PlistValue;
using tessaly::CategoryInformation;
using tessaly::ExtensionFinishItem;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::MaintenanceService;
using tessaly::URL;
using Proxy = testsupport::RecordingHelperProxy;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

inline constexpr const char* kService = "com.example.CleanerHelper";

// What one completion reported, and where.
template <class... Values>
class Completion {
  public:
    // Counts every call but keeps the values and thread of the latest one, so a test that expects
    // a single completion must check calls() as well as values().
    void set(Values... values) {
        std::lock_guard<std::mutex> lock(m_);
        ++calls_;
        values_.emplace(std::move(values)...);
        thread_ = std::this_thread::get_id();
        // Notifying under the lock keeps a waiter from returning, and perhaps destroying this
        // object, while cv_ is still in use here.
        cv_.notify_all();
    }
    // Waits for the first call (a guard against a hang, not a timing check).
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate tests the count, so a completion that ran before wait() returns at once,
        // and a spurious wake-up does not end the wait.
        return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return calls_ > 0; });
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    // Returns a copy. Before the first call it is a tuple of default values, (false, {}) for
    // ExtensionDone, so a failed answer is told from no answer by calls() or wait().
    std::tuple<Values...> values() const {
        std::lock_guard<std::mutex> lock(m_);
        return values_.value_or(std::tuple<Values...>{});
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> lock(m_);
        return thread_;
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int calls_ = 0;
    std::optional<std::tuple<Values...>> values_;
    std::thread::id thread_;
};

using ExtensionDone = Completion<bool, std::vector<ExtensionFinishItem>>;

// The items as (path, status, text), for comparing.
inline std::vector<std::tuple<std::string, Int, std::string>> itemsOf(
    const std::vector<ExtensionFinishItem>& items) {
    // Keeps the order of the items; a test that does not care about order sorts the result itself.
    std::vector<std::tuple<std::string, Int, std::string>> out;
    for (const auto& i : items) out.emplace_back(i.url.path(), i.status, i.text);
    return out;
}

// An argument of nullopt leaves its key out, and a value of any property list type is taken as it
// is, so malformed reply items can be built too.
inline PlistDict itemResult(std::optional<PlistValue> status, std::optional<PlistValue> desc) {
    PlistDict d;
    if (status) d.set("DeleteStatus", *status);
    if (desc) d.set("DeleteDesc", *desc);
    return d;
}

class MaintenanceFixture : public testsupport::TempRootTest {
  protected:
    // The base class goes first because setBundleIdentifier writes into the temporary tree. The
    // current bundle and log path are saved before they are replaced, since TearDown needs them.
    void SetUp() override {
        TempRootTest::SetUp();
        savedBundle_ = platform::Bundle::mainBundle();
        log_ = std::make_unique<tessaly::LogService>();
        savedLogPath_ = tessaly::LogService::shard().logPath();
        tessaly::LogService::shard().setLogPath(log_->logPath());
        setBundleIdentifier("com.example.Cleaner");
        proxy_ = std::make_shared<Proxy>();
        client_ = std::make_shared<testsupport::FakePrivilegeHelper>();
        client_->give(proxy_);
        tessaly::PrivilegeHelper::setShardForTesting(client_);
    }
    // The shared state is put back before the base class cleans up, and log_ outlives this method,
    // being a member.
    void TearDown() override {
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
        tessaly::LogService::shard().setLogPath(savedLogPath_);
        platform::Bundle::setMain(savedBundle_);
        TempRootTest::TearDown();
    }

    // With nullopt the bundle still exists but its Info.plist has no identifier key. The file is
    // written before setMain names the bundle, and a test may call this again to change the
    // identifier.
    void setBundleIdentifier(std::optional<std::string> identifier) {
        std::string key =
            identifier ? "<key>CFBundleIdentifier</key><string>" + *identifier + "</string>" : "";
        writeFile("/Applications/Cleaner.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + key +
                      "</dict></plist>");
        platform::Bundle::setMain("/Applications/Cleaner.app");
    }

    // A plug-in bundle of a few KB: an Info.plist and an executable.
    void plugin(const std::string& path) {
        writeFile(path + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.plugin</string>"
                  "</dict></plist>");
        // The integer argument picks the form of writeFile that takes a size, not text; the scan
        // test counts on 2000 bytes from here.
        writeFile(path + "/Contents/MacOS/plugin", std::int64_t{2000});
    }

    // An entry as the scan makes it, with the scan's record: of the item there, or one made up
    // where the test lays none out (the fake helper does not compare it).
    std::shared_ptr<FileInformation> entry(const std::string& path, Int state) {
        auto e = std::make_shared<FileInformation>(
            state, 0, 0, URL::fileURLWithPath(path).lastPathComponent(), platform::Image(), 1,
            platform::Date::now(), URL::fileURLWithPath(path), "", true, false,
            std::any(MaintenanceService::switchText(URL::fileURLWithPath(path))), Entries{},
            nullptr, tessaly::rawValue(tessaly::FilesKind::Package), 0, nullptr);
        if (auto record = platform::scanRecordAt(path)) {
            e->scanRecord = *record;
        } else {
            // Marked as recorded, since the service refuses to move a scanned plug-in whose record
            // is empty.
            e->scanRecord.recorded = true;
            e->scanRecord.type = platform::FileStatus::Type::folder;
        }
        return e;
    }
    // Numbers the entries by position, 0 for the first, and links them to the category, as a scan
    // leaves them. The entries stay shared with the caller, so a test sees state changes through
    // its own pointers.
    std::shared_ptr<CategoryInformation> category(Entries entries) {
        auto c = std::make_shared<CategoryInformation>(
            1, 0, "Plugins", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Common), std::vector<URL>{},
            Entries{}, nullptr, std::any(), 0, false);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]->setFinderID(static_cast<Int>(i));
            entries[i]->setParentCategoryInfo(c);
        }
        c->childrens = std::move(entries);
        return c;
    }

    std::shared_ptr<const platform::Bundle> savedBundle_;
    std::unique_ptr<tessaly::LogService> log_;
    URL savedLogPath_;
    std::shared_ptr<Proxy> proxy_;
    std::shared_ptr<testsupport::FakePrivilegeHelper> client_;
};

}  // namespace maintenancetest
