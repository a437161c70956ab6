// The plug-in operations and the DNS flush of the library, answered by the helper stand-in's
// service in a temporary root (its tools are recording fakes under the root).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Host/PrivilegedEventHelper/EventHelperService.h"
#include "Platform/Foundation/Bundle.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/MaintenanceService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempRoot.h"

namespace {

using tessaly::ExtensionFinishItem;
using tessaly::MaintenanceService;
using tessaly::URL;

// Waits for one completion (a guard against a hang, not a timing check).
class Done {
  public:
    void set(bool ok, std::vector<ExtensionFinishItem> items) {
        std::lock_guard<std::mutex> lock(m_);
        ok_ = ok;
        items_ = std::move(items);
        done_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; });
    }
    bool ok() const { return ok_; }
    const std::vector<ExtensionFinishItem>& items() const { return items_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool ok_ = false;
    std::vector<ExtensionFinishItem> items_;
};

class MaintenanceThroughHelperTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        savedBundle_ = platform::Bundle::mainBundle();
        writeFile("/Applications/Cleaner.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.Cleaner</string>"
                  "</dict></plist>");
        platform::Bundle::setMain("/Applications/Cleaner.app");
        log_ = std::make_unique<tessaly::LogService>();
        savedLogPath_ = tessaly::LogService::shard().logPath();
        tessaly::LogService::shard().setLogPath(log_->logPath());

        service_ =
            std::make_shared<eventhelper::EventHelperService>(eventhelper::ServiceSettings{});
        // Replies come from a thread of their own, as from the connection's queue.
        auto service = service_;
        auto proxy = std::make_shared<testsupport::FunctionHelperProxy>(
            [service, this](tessaly::Int32 event, platform::PlistDict dict,
                            tessaly::HelperEventReply reply, tessaly::HelperEventFailure) {
                std::lock_guard<std::mutex> lock(threadsMutex_);
                threads_.emplace_back(
                    [service, event, dict = std::move(dict), reply = std::move(reply)] {
                        eventhelper::EventReply r = service->handleEvent(event, dict);
                        reply(r.ok, static_cast<tessaly::Int32>(r.code), r.result);
                    });
            });
        tessaly::PrivilegeHelper::setShardForTesting(
            std::make_shared<testsupport::FakePrivilegeHelper>(proxy, std::nullopt));
    }
    void TearDown() override {
        for (auto& t : threads_) t.join();
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
        tessaly::LogService::shard().setLogPath(savedLogPath_);
        platform::Bundle::setMain(savedBundle_);
        TempRootTest::TearDown();
    }

    void plugin(const std::string& path, const std::string& mark) {
        writeFile(path + "/Contents/Info.plist", "<plist><dict/></plist>");
        writeFile(path + "/Contents/mark", mark);
    }
    std::shared_ptr<tessaly::FeatureInformation> scan() {
        auto f = std::make_shared<tessaly::FeatureInformation>(
            13, 1, platform::Image(), "Plug-ins", "",
            std::vector<std::shared_ptr<tessaly::CategoryInformation>>{}, nullptr, std::any());
        MaintenanceService::scanMaintenance(f, {}, nullptr, nullptr, nullptr, nullptr, nullptr);
        return f;
    }
    static std::shared_ptr<tessaly::FileInformation> entryAt(const tessaly::FeatureInformation& f,
                                                             const std::string& path) {
        for (const auto& c : f.categoryInfo)
            for (const auto& e : c->childrens)
                if (e->url.path() == path) return e;
        return nullptr;
    }

    std::shared_ptr<const platform::Bundle> savedBundle_;
    std::unique_ptr<tessaly::LogService> log_;
    URL savedLogPath_;
    std::shared_ptr<eventhelper::EventHelperService> service_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};

TEST_F(MaintenanceThroughHelperTest, RemovalTakesALinkItselfAndPrunesWhatWent) {
    plugin("/Library/Internet Plug-Ins/Real.plugin", "real");
    plugin("/Shared/Keep.plugin", "keep");
    symlink("/Library/Internet Plug-Ins/Link.plugin", "/Shared/Keep.plugin");
    plugin("/Library/Internet Plug-Ins/Stay.plugin", "stay");
    auto f = scan();
    auto& plugins = f->categoryInfo.at(2)->childrens;
    ASSERT_EQ(plugins.size(), 3u);
    entryAt(*f, "/Library/Internet Plug-Ins/Real.plugin")->state = 1;
    entryAt(*f, "/Library/Internet Plug-Ins/Link.plugin")->state = 1;

    Done done;
    MaintenanceService::shard()->cleanExtensionCategory(
        f->categoryInfo, [&](bool ok, const auto& items) { done.set(ok, items); });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(done.items().empty());
    EXPECT_FALSE(exists("/Library/Internet Plug-Ins/Real.plugin"));
    EXPECT_FALSE(exists("/Library/Internet Plug-Ins/Link.plugin"));
    EXPECT_EQ(read("/Shared/Keep.plugin/Contents/mark"), "keep") << "the link's target stays";
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0]->url.path(), "/Library/Internet Plug-Ins/Stay.plugin");
    EXPECT_EQ(plugins[0]->finderID(), 0);
}

// A plug-in put in the place of the scanned one after the scan stays: the Clean carries the
// scan's record of each item, and the helper compares it.
TEST_F(MaintenanceThroughHelperTest, APluginReplacedAfterTheScanStays) {
    const std::string old = "/Library/Internet Plug-Ins/Old.plugin";
    plugin(old, "scanned");
    auto f = scan();
    ASSERT_TRUE(entryAt(*f, old));
    entryAt(*f, old)->state = 1;
    plugin("/Shared/New.plugin", "the replacement");
    root().remove(old);
    ASSERT_EQ(::rename(host("/Shared/New.plugin").c_str(), host(old).c_str()), 0);

    Done done;
    MaintenanceService::shard()->cleanExtensionCategory(
        f->categoryInfo, [&](bool ok, const auto& items) { done.set(ok, items); });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.ok());
    ASSERT_EQ(done.items().size(), 1u);
    EXPECT_EQ(done.items()[0].text, old + " changed since the scan");
    EXPECT_EQ(read(old + "/Contents/mark"), "the replacement");
    EXPECT_TRUE(entryAt(*f, old));
}

TEST_F(MaintenanceThroughHelperTest, DisablingIntoAnOccupiedTwinTakesAFreeNameAndNeverReplaces) {
    plugin("/Library/Spotlight/Foo.mdimporter", "enabled");
    plugin("/Library/Spotlight Disabled/Foo.mdimporter", "older copy");
    auto f = scan();
    auto foo = entryAt(*f, "/Library/Spotlight/Foo.mdimporter");
    ASSERT_TRUE(foo);

    Done off;
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, const auto& items) { off.set(ok, items); });
    ASSERT_TRUE(off.wait());
    EXPECT_TRUE(off.ok());
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight Disabled/0Foo.mdimporter");
    EXPECT_EQ(std::any_cast<std::string>(foo->attachInformation), "Close");
    EXPECT_EQ(read("/Library/Spotlight Disabled/0Foo.mdimporter/Contents/mark"), "enabled");
    EXPECT_EQ(read("/Library/Spotlight Disabled/Foo.mdimporter/Contents/mark"), "older copy");

    // A name taken after the application looked is never replaced: the helper takes the next
    // free one, and the entry follows the item there.
    plugin("/Library/Spotlight/0Foo.mdimporter", "in the way");
    Done onto;
    MaintenanceService::shard()->moveExtension(
        {{foo->url, URL::fileURLWithPath("/Library/Spotlight/0Foo.mdimporter"), foo}},
        [&](bool ok, const auto& items) { onto.set(ok, items); });
    ASSERT_TRUE(onto.wait());
    EXPECT_TRUE(onto.ok());
    EXPECT_TRUE(onto.items().empty());
    EXPECT_EQ(read("/Library/Spotlight/0Foo.mdimporter/Contents/mark"), "in the way");
    EXPECT_EQ(read("/Library/Spotlight/00Foo.mdimporter/Contents/mark"), "enabled");
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight/00Foo.mdimporter");
    EXPECT_EQ(std::any_cast<std::string>(foo->attachInformation), "Start");
}

// A fresh system has no twin folders: the first disable of each kind makes one.
TEST_F(MaintenanceThroughHelperTest, FirstDisableMakesTheTwinFolder) {
    for (const char* path :
         {"/Library/Spotlight/Foo.mdimporter", "/Library/PreferencePanes/Pane.prefPane",
          "/Library/Internet Plug-Ins/Bar.plugin"})
        plugin(path, path);
    auto f = scan();
    for (const char* path :
         {"/Library/Spotlight/Foo.mdimporter", "/Library/PreferencePanes/Pane.prefPane",
          "/Library/Internet Plug-Ins/Bar.plugin"}) {
        SCOPED_TRACE(path);
        auto entry = entryAt(*f, path);
        ASSERT_TRUE(entry);
        Done off;
        MaintenanceService::shard()->moveExtensionCategory(
            entry, [&](bool ok, const auto& items) { off.set(ok, items); });
        ASSERT_TRUE(off.wait());
        EXPECT_TRUE(off.ok()) << (off.items().empty() ? "" : off.items()[0].text);
        const URL source = URL::fileURLWithPath(path);
        const std::string twin =
            source.deletingLastPathComponent().path() + " Disabled/" + source.lastPathComponent();
        EXPECT_EQ(entry->url.path(), twin);
        EXPECT_EQ(std::any_cast<std::string>(entry->attachInformation), "Close");
        EXPECT_EQ(read(twin + "/Contents/mark"), path);
    }
}

TEST_F(MaintenanceThroughHelperTest, DnsFlushRunsTheFakeToolsUnderTheRoot) {
    const std::string calls = host("/calls");
    writeTool("/usr/bin/dscacheutil", "echo dscacheutil \"$@\" >> '" + calls + "'\n");
    writeTool("/usr/bin/killall", "echo killall \"$@\" >> '" + calls + "'\nexit 3\n");
    auto flush = [] {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::pair<bool, std::string>> got;
        tessaly::OptimizationService::shard()->cleanDNS([&](bool ok, const std::string& text) {
            std::lock_guard<std::mutex> lock(m);
            got.emplace(ok, text);
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); }));
        return got.value_or(std::make_pair(true, std::string("no answer")));
    };
    auto* service = tessaly::OptimizationService::shard().get();
    EXPECT_EQ(flush(), std::make_pair(false, std::string("error code:3")));
    EXPECT_EQ(service->lastTaskReason(), "killall failed with status 3");
    EXPECT_EQ(read("/calls"), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n");

    // The application's deadline for its tools reaches the helper's.
    writeTool("/usr/bin/dscacheutil", "exec sleep 600\n");
    const auto saved = tessaly::TerminalUtils::toolDeadline();
    tessaly::TerminalUtils::setToolDeadline(std::chrono::milliseconds(300));
    EXPECT_EQ(flush(), std::make_pair(false, "error code:" + std::to_string(ETIMEDOUT)));
    tessaly::TerminalUtils::setToolDeadline(saved);
    EXPECT_EQ(service->lastTaskReason(), "dscacheutil did not answer within 0.3 s");
}

}  // namespace
