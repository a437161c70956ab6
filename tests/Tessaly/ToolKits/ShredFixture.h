/*
 * Puts test doubles in place of the process-wide main bundle, file manager and helper client
 * before each test, runs the shred service against them, and hands back what its callback
 * reported. A test makes its files, may give some to another account so that they go to the
 * helper, and then calls shred for the whole service or runHalf for one half. The two wait
 * differently: shred pumps the main loop, while runHalf blocks on a condition variable. Both copy
 * the callback's arguments into an Outcome, which the test then checks.
 */
#pragma once
// Shared pieces of the shredder tests: the shared fake helper proxy and client, a host bundle with
// an identifier, a fault-injecting file manager, and waiting for a report.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/SecureOverwrite.h"
#include "Platform/Foundation/URL.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/ToolKits/ShreadService.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakePrivilegeHelper.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/MainLoop.h"
#include "tests/support/TempRoot.h"

namespace shredtest {

using platform::PlistDict;
using platform::PlistValue;
using tessaly::HelperEventReply;
using tessaly::Int;
using tessaly::Int32;
using tessaly::ShreadService;
using Report = ShreadService::ShredReport;
using Entry = ShreadService::ShredEntry;

inline constexpr const char* kBundleIdentifier = "com.example.Cleaner";

// One "itemResult" of a Shred reply.
inline PlistValue item(std::optional<std::string> path, std::optional<PlistValue> status,
                       std::optional<PlistValue> desc = std::nullopt) {
    // An argument left out leaves its key out of the dictionary. The status is a PlistValue, not a
    // number, so a reply can also carry a value of another type.
    PlistDict d;
    if (path) d.set("Path", *path);
    if (status) d.set("DeleteStatus", *status);
    if (desc) d.set("DeleteDesc", *desc);
    return d;
}

// The helper's proxy and the helper client (tests/support/FakeHelper.h).
using FakeHelper = testsupport::RecordingHelperProxy;
using testsupport::FakePrivilegeHelper;

// What one callback reported.
struct Outcome {
    bool called = false;
    // Counted apart from called, so that a callback that comes twice shows.
    int calls = 0;
    bool flag = false;
    Report report;
    // Filled by shred only; after runHalf it stays false.
    bool onMainThread = false;
};

class ShredTest : public testsupport::TempRootTest {
  protected:
    // Files the test makes belong to the process's own account: that is the current user.
    std::string fixtureUserName() const override {
        // The fallback name serves where the uid has no account entry.
        return platform::accountName(::geteuid()).value_or("alice");
    }

    void SetUp() override {
        TempRootTest::SetUp();
        // Kept before setBundleIdentifier replaces the main bundle, so that TearDown can put it
        // back.
        savedBundle_ = platform::Bundle::mainBundle();
        setBundleIdentifier(kBundleIdentifier);
        fm_ = std::make_shared<testsupport::FaultFileManager>();
        tessaly::setFileManager(fm_);
        helper_ = std::make_shared<FakeHelper>();
        client_ = std::make_shared<FakePrivilegeHelper>();
        client_->give(helper_);
        tessaly::PrivilegeHelper::setShardForTesting(client_);
    }
    void TearDown() override {
        // SetUp installs no hook; clearing it here keeps one that a test set from running in the
        // next test.
        platform::setOverwriteStepHook({});
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
        tessaly::setFileManager(nullptr);
        platform::Bundle::setMain(savedBundle_);
        TempRootTest::TearDown();
    }

    // The application bundle, with this identifier or none.
    void setBundleIdentifier(std::optional<std::string> identifier) {
        std::string app = "/Applications/Cleaner.app";
        // With no identifier the key itself is missing, not just empty. The text goes into the XML
        // unescaped, so it must not hold characters such as < or &.
        std::string key =
            identifier ? "<key>CFBundleIdentifier</key><string>" + *identifier + "</string>" : "";
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + key +
                      "<key>CFBundleVersion</key><string>1.0</string></dict></plist>");
        // Set only after the plist is written. A test may call this again to change the
        // identifier: the same file is written anew.
        platform::Bundle::setMain(app);
    }

    std::string doc(const std::string& name) const { return home() + "/Documents/" + name; }
    // An item of another user: it goes to the helper.
    void foreign(const std::string& path) { chown(path, testsupport::kNobodyUID); }

    static std::vector<platform::URL> urls(const std::vector<std::string>& paths) {
        std::vector<platform::URL> out;
        for (const auto& p : paths) out.push_back(platform::URL::fileURLWithPath(p));
        return out;
    }

    // The whole service: pumps the main loop until finish came.
    Outcome shred(ShreadService& service, const std::vector<std::string>& paths) {
        // Held by pointer and captured by value, so a finish that comes after the wait has timed
        // out still writes to live memory.
        auto out = std::make_shared<Outcome>();
        service.shred(urls(paths), [out](bool flag, const Report& report) {
            ++out->calls;
            out->called = true;
            out->flag = flag;
            out->report = report;
            out->onMainThread = platform::isMainThread();
        });
        // The loop has not been pumped since the call, so a finish queued on the main queue cannot
        // have run yet.
        EXPECT_FALSE(out->called) << "finish comes later, from the main queue";
        EXPECT_TRUE(platform::test::pumpUntil([&] { return out->called; }, 30));
        // One more round lets a second finish arrive before the calls are counted.
        platform::test::pumpPending();
        EXPECT_EQ(out->calls, 1);
        return *out;
    }
    Outcome shred(const std::vector<std::string>& paths) { return shred(service_, paths); }

    // One half, whose callback comes from a runner's thread (or at once).
    enum class Half { files, folders };
    Outcome runHalf(Half half, const std::vector<std::string>& paths) {
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            Outcome out;
        };
        // Shared with the callback for the same reason as in shred: it may outlive a wait that
        // timed out.
        auto shared = std::make_shared<Shared>();
        ShreadService::ShredCallback cb = [shared](bool flag, const Report& report) {
            std::lock_guard<std::mutex> lock(shared->m);
            ++shared->out.calls;
            shared->out.called = true;
            shared->out.flag = flag;
            shared->out.report = report;
            shared->cv.notify_all();
        };
        if (half == Half::files)
            service_.shredFiles(urls(paths), cb);
        else
            service_.shredFolder(urls(paths), cb);
        // Locked only after the service call has returned. A callback that comes at once runs on
        // this thread and takes the same mutex, so holding it earlier would deadlock.
        std::unique_lock<std::mutex> lock(shared->m);
        // The predicate covers a callback that ran before the wait began, whose notification
        // nobody heard. The main loop is not pumped here.
        EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return shared->out.called; }));
        return shared->out;
    }

    void makeFifo(const std::string& path) {
        ASSERT_EQ(::mkfifo(host(path).c_str(), 0600), 0) << path;
    }

    static Entry ok() { return {0, ""}; }

    std::shared_ptr<const platform::Bundle> savedBundle_;
    std::shared_ptr<testsupport::FaultFileManager> fm_;
    std::shared_ptr<FakeHelper> helper_;
    std::shared_ptr<FakePrivilegeHelper> client_;
    // Built with the fixture object, thus before SetUp installs the doubles, and new for each
    // test.
    ShreadService service_;
};

}  // namespace shredtest
