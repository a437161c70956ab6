#pragma once
// Shared pieces of the helper-client tests: the host bundle and the helper's installation state
// in a temporary root, a fresh shared client, and an in-process stand-in of the privileged
// helper listening under the helper's service name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/Authorization.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/Tessaly/Clean/CleanFixture.h"
#include "tests/support/TempRoot.h"

namespace helpertest {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using tessaly::Int32;
using tessaly::Int64;
using tessaly::PrivilegeHelper;

inline constexpr const char* kService = "com.velmora.KlarevoHelper";
inline constexpr const char* kBundle = "/Applications/Klarevo.app";
inline constexpr const char* kVersion = "2.1.0";

using platform::xpctest::Signal;

// The privileged helper, in process: every accepted connection exports the helper's interface
// and hands its messages to the handler, on that connection's queue. It answers the version
// question itself, as a current helper does.
class HelperService {
  public:
    using Handler = std::function<void(platform::XPCConnection& server, const std::string& selector,
                                       const PlistArray& args, platform::XPCReplyBlock reply)>;
    struct Message {
        std::string selector;
        PlistArray args;
    };

    explicit HelperService(Handler handler) : listener_(kService), handler_(std::move(handler)) {
        listener_.setDelegate([this](platform::XPCListener&,
                                     std::shared_ptr<platform::XPCConnection> c) {
            std::weak_ptr<platform::XPCConnection> weak = c;
            c->setExportedInterface(tessaly::helperProtocolInterface());
            c->setExportedObject([this, weak](const std::string& selector, const PlistArray& args,
                                              platform::XPCReplyBlock reply) {
                signal.update([&] { messages.push_back({selector, args}); });
                if (selector == "getHelperVersion:") {
                    if (reply) reply({PlistValue(tessaly::birthTimeHelperVersion)});
                    return;
                }
                if (auto conn = weak.lock()) handler_(*conn, selector, args, reply);
            });
            c->setInvalidationHandler([this] { signal.update([this] { ++invalidations; }); });
            signal.update([&] { connections.push_back(c); });
            c->resume();
            return true;
        });
    }
    ~HelperService() {
        listener_.invalidate();
        std::vector<std::shared_ptr<platform::XPCConnection>> all;
        {
            std::lock_guard<std::mutex> lock(signal.mutex());
            all = connections;
        }
        for (auto& c : all) c->invalidate();
        // Their handlers use this object: wait until every one has run.
        signal.waitFor([&] { return invalidations >= static_cast<int>(all.size()); });
    }
    bool start() { return listener_.resume(); }

    std::vector<Message> received() {
        std::lock_guard<std::mutex> lock(signal.mutex());
        return messages;
    }
    // The messages of one selector.
    std::vector<Message> received(const std::string& selector) {
        std::vector<Message> some;
        for (auto& message : received())
            if (message.selector == selector) some.push_back(std::move(message));
        return some;
    }
    size_t connectionCount() {
        std::lock_guard<std::mutex> lock(signal.mutex());
        return connections.size();
    }

    Signal signal;
    int invalidations = 0;                                              // guarded by signal
    std::vector<Message> messages;                                      // guarded by signal
    std::vector<std::shared_ptr<platform::XPCConnection>> connections;  // guarded by signal

  private:
    platform::XPCListener listener_;
    Handler handler_;
};

// Answers every handleEvent with (ok, code, result); a null result is sent as no dictionary.
inline HelperService::Handler replyWith(bool ok, Int64 code, PlistValue result) {
    return [ok, code, result](platform::XPCConnection&, const std::string& selector,
                              const PlistArray&, platform::XPCReplyBlock reply) {
        if (selector == "handleEvent:eventDict:reply:") reply({ok, code, result});
    };
}

class HelperFixture : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        mainBundle_ = platform::Bundle::mainBundle();
        writeBundle();
        helper_ = std::make_shared<PrivilegeHelper>();
        PrivilegeHelper::setShardForTesting(helper_);
    }
    void TearDown() override {
        PrivilegeHelper::setShardForTesting(nullptr);
        helper_.reset();
        platform::setXPCTreatServersAsNonRootForTesting(false);
        platform::setSMJobBlessFailureForTesting(std::nullopt);
        platform::setAuthorizationTestPolicy(platform::AuthorizationTestPolicy::system);
        platform::Bundle::setMain(mainBundle_);
        TempRootTest::TearDown();
    }

    static bool isRoot() { return ::geteuid() == 0; }

    // The host bundle; `reinstall` is the raw "ReInstallHelper" entry (empty: none).
    void writeBundle(const std::string& reinstall = "", bool withTool = false) {
        std::string info =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.velmora.Klarevo</string>"
            "<key>CFBundleVersion</key><string>" +
            std::string(kVersion) + "</string>" + reinstall + "</dict></plist>\n";
        writeFile(std::string(kBundle) + "/Contents/Info.plist", info);
        if (withTool) writeBundledTool();
        platform::Bundle::setMain(kBundle);
    }

    // The helper tool the bundle carries for SMJobBless, with its two lists beside it.
    void writeBundledTool() {
        const std::string tool =
            std::string(kBundle) + "/Contents/Library/LaunchServices/" + kService;
        writeFile(tool, "not a real program");
        writeFile(tool + ".info.plist",
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                              "version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                      kService + "</string></dict></plist>\n");
        writeFile(tool + ".launchd.plist",
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                              "version=\"1.0\"><dict><key>Label</key><string>") +
                      kService + "</string><key>MachServices</key><dict><key>" + kService +
                      "</key><true/></dict></dict></plist>\n");
    }

    // What SMJobBless would have left of an earlier installation.
    void writeInstalled(bool launchdPlist = true, bool tool = true) {
        if (launchdPlist) writeFile(PrivilegeHelper::launchdPlistPath(kService), "<plist/>");
        if (tool) writeFile(PrivilegeHelper::toolPath(kService), "tool");
    }

    static std::optional<PlistValue> installedDefault() {
        return platform::UserDefaults::standard().objectForKey(
            PrivilegeHelper::installedVersionKey(kService));
    }
    static void setInstalledDefault(std::optional<std::string> version) {
        auto& d = platform::UserDefaults::standard();
        if (version)
            d.set(PrivilegeHelper::installedVersionKey(kService), *version);
        else
            d.removeObjectForKey(PrivilegeHelper::installedVersionKey(kService));
    }

    // A checked entry the user may not delete (so it goes to the helper), at a path below the
    // user's home, with a made-up record of the scan (nothing lies there to record).
    std::shared_ptr<tessaly::FileInformation> lockedEntry(const std::string& name, Int64 size,
                                                          cleantest::Entries children = {}) {
        auto e = std::make_shared<tessaly::FileInformation>(
            1, 0, 0, name, platform::Image(), size, platform::Date::now(),
            tessaly::URL::fileURLWithPath(home() + "/" + name), "", false, false, std::any(),
            cleantest::Entries{}, nullptr, tessaly::rawValue(tessaly::FilesKind::File), 0, nullptr);
        e->scanRecord.recorded = true;
        for (size_t i = 0; i < children.size(); ++i) {
            children[i]->setFinderID(static_cast<tessaly::Int>(i));
            children[i]->setParentFileInfo(e);
        }
        e->childrens = std::move(children);
        return e;
    }
    static std::shared_ptr<tessaly::CategoryInformation> checkedCategory(
        cleantest::Entries entries) {
        auto c = std::make_shared<tessaly::CategoryInformation>(
            1, 0, "Category", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Common), std::vector<tessaly::URL>{},
            cleantest::Entries{}, nullptr, std::any(), 0, false);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]->setFinderID(static_cast<tessaly::Int>(i));
            entries[i]->setParentCategoryInfo(c);
        }
        c->childrens = std::move(entries);
        return c;
    }
    // Starts a junk clean of the entries; its receiver hears the finish.
    std::shared_ptr<cleantest::Receiver> clean(cleantest::Entries entries) {
        auto receiver = std::make_shared<cleantest::Receiver>();
        tessaly::CleanService::cleanCategorys({checkedCategory(std::move(entries))},
                                              tessaly::CleanServiceType::Common, receiver, nullptr);
        return receiver;
    }

    std::shared_ptr<PrivilegeHelper> helper_;
    std::shared_ptr<const platform::Bundle> mainBundle_;
};

}  // namespace helpertest
