// Installation of the privileged helper: the outcome texts, when an installation is needed,
// what an installation leaves behind, and the cache it empties.
#include <gtest/gtest.h>

#include "tests/Tessaly/Helper/HelperFixture.h"

using namespace helpertest;
using tessaly::PrivilegeInstallResult;

namespace {

// Remembers the events sent through it.
class RecordingProxy : public tessaly::HelperProtocol {
  public:
    void getHelperVersion(std::function<void(std::string)> reply) override { reply("1"); }
    // The reply runs before this returns, with success and no result, so a test can check the
    // events right after the call without waiting. A sender may pass no reply block, hence the
    // check.
    void handleEvent(Int32 event, PlistDict eventDict, tessaly::HelperEventReply reply) override {
        events.push_back({event, eventDict});
        if (reply) reply(true, 0, std::nullopt);
    }
    void uninstall(std::function<void(bool, std::string)> reply) override { reply(true, ""); }

    std::vector<std::pair<Int32, PlistDict>> events;
};

// Installation replaced by a count; it fails, so getHelperTool shows whether it ran.
class CountingHelper : public PrivilegeHelper {
  public:
    // Takes the place of the real installation inside getHelperTool, so neither authorization nor
    // the bundled tool is touched while a test looks at the decision to install.
    std::string installPrivilege(const std::string& privilegeType,
                                 const std::string& machServiceName) override {
        ++installs;
        lastArguments = {privilegeType, machServiceName};
        // An empty string means success, so any other text counts as a failure: getHelperTool then
        // hands back a null tool together with this text.
        return "installed";
    }
    int installs = 0;
    std::pair<std::string, std::string> lastArguments;
};

// Adds nothing to the fixture. Unlike the wire tests it neither skips without root nor writes
// installed files, so each test starts with no helper installed.
class PrivilegeHelperTest : public HelperFixture {};

}  // namespace

// Needs no fixture, since the text depends on nothing but the outcome and its code.
TEST(PrivilegeInstallResultTest, ContentOfEveryOutcome) {
    // Codes 2 to 7, 9 and 10 have a text of their own. The others tried here, 0, 1, 8 and -67050,
    // fall back to the generic text with the number appended, sign included: -67050 gives "bless
    // unknown error:-67050".
    const std::vector<std::pair<PrivilegeInstallResult, std::string>> cases = {
        {PrivilegeInstallResult::success(), ""},
        {PrivilegeInstallResult::authorizationFail(), "Create authorization fail!"},
        {PrivilegeInstallResult::getAdmainFail(), "Get admain authorization fail!"},
        {PrivilegeInstallResult::blessError(1), "bless unknown error:1"},
        {PrivilegeInstallResult::blessError(2), "blessError: kSMErrorInternalFailure"},
        {PrivilegeInstallResult::blessError(3), "blessError: kSMErrorInvalidSignature"},
        {PrivilegeInstallResult::blessError(4), "blessError: kSMErrorAuthorizationFailure"},
        {PrivilegeInstallResult::blessError(5), "blessError: kSMErrorToolNotValid"},
        {PrivilegeInstallResult::blessError(6), "blessError: kSMErrorJobNotFound"},
        {PrivilegeInstallResult::blessError(7), "blessError: kSMErrorServiceUnavailable"},
        {PrivilegeInstallResult::blessError(8), "bless unknown error:8"},
        {PrivilegeInstallResult::blessError(9),
         "Privilege Helper is disabled by other process. The command has been copied to your "
         "pasteboard"},
        {PrivilegeInstallResult::blessError(10), "blessError: kSMErrorInvalidPlist"},
        {PrivilegeInstallResult::blessError(0), "bless unknown error:0"},
        {PrivilegeInstallResult::blessError(-67050), "bless unknown error:-67050"},
    };
    for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome.content(), text) << text;
}

// The installation check runs on every call, a cached proxy or not: it installs when the files
// are missing, or when the application asks for reinstallation and the version it installed
// last is not its own.
TEST_F(PrivilegeHelperTest, InstallationIsDecidedFromTheFilesTheFlagAndTheVersion) {
    const std::string yes = "<key>ReInstallHelper</key><true/>";
    // One starting state and the decision expected from it: which of the two files exist, the raw
    // flag entry in the bundle's property list, and the version remembered in the defaults, where
    // nullopt stands for no entry.
    struct Case {
        const char* name;
        bool plist, tool;
        std::string reinstall;
        std::optional<std::string> installed;
        bool wantInstall;
    };
    // The bundle's own version is 2.1.0 in every row. With both files and the flag present, a
    // remembered 0.9 differs and installs, while 2.1.0 matches and does not. The last row has the
    // flag and a matching version too, yet installs, because missing files are enough by
    // themselves.
    const std::vector<Case> cases = {
        {"installed, no flag, whatever the default", true, true, "", "0.9", false},
        {"installed, no flag, no default", true, true, "", std::nullopt, false},
        {"flag false", true, true, "<key>ReInstallHelper</key><false/>", "0.9", false},
        {"a flag that is not a boolean counts as false", true, true,
         "<key>ReInstallHelper</key><string>YES</string>", "0.9", false},
        {"flag and the same version", true, true, yes, kVersion, false},
        {"flag and another version", true, true, yes, "0.9", true},
        {"flag and no default", true, true, yes, std::nullopt, true},
        {"only the launchd list", true, false, "", std::nullopt, true},
        {"only the tool", false, true, "", std::nullopt, true},
        {"nothing installed", false, false, yes, kVersion, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new helper for each row, so the count starts at 0 and no cache carries over from the
        // row before.
        auto counting = std::make_shared<CountingHelper>();
        auto cached = std::make_shared<RecordingProxy>();
        // No service listens in this test, so the cached proxy is what lets a row without
        // installation return a tool at all.
        counting->setHelpTool(cached);
        writeBundle(c.reinstall);
        ::unlink(host(PrivilegeHelper::launchdPlistPath(kService)).c_str());
        ::unlink(host(PrivilegeHelper::toolPath(kService)).c_str());
        // This only adds files, which is why both are unlinked first. Otherwise "only the launchd
        // list" would still find the tool written by the row before it and no installation would
        // be asked for.
        writeInstalled(c.plist, c.tool);
        setInstalledDefault(c.installed);

        auto [tool, text] = counting->getHelperTool(kService, platform::kSMDomainSystemLaunchd);
        EXPECT_EQ(counting->installs, c.wantInstall ? 1 : 0);
        if (c.wantInstall) {
            EXPECT_EQ(tool, nullptr);
            EXPECT_EQ(text, "installed");
            // The order is the domain first and the service name second, the reverse of
            // getHelperTool's parameters. Both are strings, so the compiler would not notice a
            // swap.
            EXPECT_EQ(counting->lastArguments,
                      std::make_pair(std::string(platform::kSMDomainSystemLaunchd),
                                     std::string(kService)));
        } else {
            // The very same object must come back: a check that finds nothing to do leaves the
            // cache alone.
            EXPECT_EQ(tool, cached);
            EXPECT_EQ(text, std::nullopt);
        }
    }
}

// A service name is used to build file paths, so one containing "../" must count as not installed
// even when files exist where it would lead.
TEST_F(PrivilegeHelperTest, NamesThatWouldLeaveTheInstallationFoldersAreNeverLookedUp) {
    auto counting = std::make_shared<CountingHelper>();
    counting->setHelpTool(std::make_shared<RecordingProxy>());
    // A launchd list that the name would reach, were it used as a path.
    writeFile("/Library/x.plist", "<plist/>");
    // Leads to /Library/x, where a tool path built from "../x" would end. With this file and the
    // list above in place, a plain existence check would find both, and the count below would stay
    // 0.
    writeFile("/Library/PrivilegedHelperTools/../x", "tool");
    auto [tool, text] = counting->getHelperTool("../x", platform::kSMDomainSystemLaunchd);
    // The fixture's bundle carries no reinstall flag, so the installation can only come from the
    // file check turning the name down.
    EXPECT_EQ(counting->installs, 1);
    EXPECT_EQ(tool, nullptr);
}

// An installation copies the bundled tool and its launchd list into place, remembers the
// version it installed and empties the cache; the next check then needs none.
TEST_F(PrivilegeHelperTest, InstallationLeavesTheFilesAndTheVersionBehind) {
    platform::setAuthorizationTestPolicy(platform::AuthorizationTestPolicy::grant);
    // The bundle has to carry the tool here, because the installation copies it from there.
    // Without it the outcome is kSMErrorToolNotValid, as the table of failures below shows.
    writeBundle("<key>ReInstallHelper</key><true/>", true);
    // An older version, so that finding 2.1.0 afterwards proves the entry was overwritten.
    setInstalledDefault("0.9");
    helper_->setHelpTool(std::make_shared<RecordingProxy>());
    // Compared with the count after the call, so references held elsewhere do not matter, only
    // ones the installation fails to free.
    const size_t references = platform::authorizationLiveReferenceCount();

    EXPECT_EQ(helper_->installPrivilege(platform::kSMDomainSystemLaunchd, kService), "");
    EXPECT_TRUE(exists(PrivilegeHelper::launchdPlistPath(kService)));
    EXPECT_TRUE(exists(PrivilegeHelper::toolPath(kService)));
    ASSERT_TRUE(installedDefault());
    // If the stored value is not a string, asString gives null; the empty text then fails the
    // comparison instead of a null pointer being dereferenced.
    EXPECT_EQ(installedDefault()->asString() ? *installedDefault()->asString() : "", kVersion);
    EXPECT_EQ(helper_->helpTool(), nullptr);
    EXPECT_EQ(helper_->helpConnect(), nullptr);
    EXPECT_EQ(platform::authorizationLiveReferenceCount(), references);

    // A second helper with a filled cache, since the first one's is now empty and would need a
    // connection. The flag is still set, but both files exist and 2.1.0 equals 2.1.0, so the count
    // stays 0.
    auto counting = std::make_shared<CountingHelper>();
    auto cached = std::make_shared<RecordingProxy>();
    counting->setHelpTool(cached);
    EXPECT_EQ(counting->getHelperTool(kService, platform::kSMDomainSystemLaunchd).first, cached);
    EXPECT_EQ(counting->installs, 0);
}

// A failed installation gives its text, writes no default, frees every authorization
// reference and leaves the cache empty.
TEST_F(PrivilegeHelperTest, FailedInstallationsGiveTheirText) {
    using Policy = platform::AuthorizationTestPolicy;
    struct Case {
        const char* name;
        Policy policy;
        // The code SMJobBless is made to fail with; nullopt lets it run normally, which the row
        // without a bundled tool needs to reach its own error.
        std::optional<int> blessFailure;
        bool bundledTool;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no authorization at all", Policy::failCreate, std::nullopt, true,
         "Create authorization fail!"},
        {"administrator refused", Policy::deny, std::nullopt, true,
         "Get admain authorization fail!"},
        {"administrator cancelled", Policy::cancel, std::nullopt, true,
         "Get admain authorization fail!"},
        {"bless code 8", Policy::grant, 8, true, "bless unknown error:8"},
        {"bless code 9", Policy::grant, 9, true,
         "Privilege Helper is disabled by other process. The command has been copied to your "
         "pasteboard"},
        {"no tool in the bundle", Policy::grant, std::nullopt, false,
         "blessError: kSMErrorToolNotValid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::setAuthorizationTestPolicy(c.policy);
        platform::setSMJobBlessFailureForTesting(c.blessFailure);
        writeBundle("", c.bundledTool);
        // Writing the bundle without the tool does not remove one left by an earlier row, so it is
        // deleted here.
        if (!c.bundledTool)
            ::unlink(host(std::string(kBundle) + "/Contents/Library/LaunchServices/" + kService)
                         .c_str());
        // Start without an entry, so that finding none afterwards shows the failed installation
        // wrote nothing.
        setInstalledDefault(std::nullopt);
        helper_->setHelpTool(std::make_shared<RecordingProxy>());
        const size_t references = platform::authorizationLiveReferenceCount();

        // The flag is not set, so what triggers the installation is the missing files. Each row
        // fails without leaving the tool behind, so the next row has to install again.
        auto [tool, text] = helper_->getHelperTool(kService, platform::kSMDomainSystemLaunchd);
        EXPECT_EQ(tool, nullptr);
        EXPECT_EQ(text, c.text);
        EXPECT_FALSE(installedDefault());
        EXPECT_FALSE(exists(PrivilegeHelper::toolPath(kService)));
        EXPECT_EQ(helper_->helpTool(), nullptr);
        EXPECT_EQ(helper_->helpConnect(), nullptr);
        EXPECT_EQ(platform::authorizationLiveReferenceCount(), references);
    }
}

TEST_F(PrivilegeHelperTest, CloseHelperSendsOnlyThroughACachedProxy) {
    helper_->closeHelper();  // nothing cached: nothing to send, nothing breaks
    EXPECT_EQ(helper_->helpConnect(), nullptr);

    auto cached = std::make_shared<RecordingProxy>();
    helper_->setHelpTool(cached);
    // Takes no helper argument and reaches the shared instance, which the fixture's SetUp has set
    // to helper_. That is why the event, number 4 with an empty dictionary, arrives at the proxy
    // cached there.
    tessaly::ClosePrivilegeTool::CloseHelper();
    ASSERT_EQ(cached->events.size(), 1u);
    EXPECT_EQ(cached->events[0].first, 4);
    EXPECT_TRUE(cached->events[0].second.empty());
    EXPECT_EQ(helper_->helpTool(), cached);  // closing keeps the cache
}

// No connection, or one that does not speak the helper's interface: no proxy, and the text.
TEST_F(PrivilegeHelperTest, WithoutAProxyOfTheInterfaceTheTextSaysSo) {
    // Reports the helper as installed, so getHelperTool goes straight on to asking for a
    // connection, and replaces that step with one of the two failures.
    class Unconnected : public PrivilegeHelper {
      public:
        explicit Unconnected(bool withConnection) : withConnection_(withConnection) {}

      private:
        bool checkHelper(const std::string&) override { return true; }
        std::shared_ptr<platform::XPCConnection> getConnect(const std::string& name) override {
            if (!withConnection_) return nullptr;
            // Never resumed: nothing is sent.
            return std::make_shared<platform::XPCConnection>(name);
        }
        bool withConnection_;
    };
    // Both failures end in the same text, so a caller cannot tell them apart by it.
    for (bool withConnection : {false, true}) {
        SCOPED_TRACE(withConnection ? "a connection of another interface" : "no connection");
        auto helper = std::make_shared<Unconnected>(withConnection);
        auto [tool, text] = helper->getHelperTool(kService, platform::kSMDomainSystemLaunchd);
        EXPECT_EQ(tool, nullptr);
        EXPECT_EQ(text, std::optional<std::string>("HelperTool as? HelperProtocol"));
        // A failed attempt must not leave anything in the cache, or later calls would be handed an
        // unusable proxy.
        EXPECT_EQ(helper->helpTool(), nullptr);
    }
}
