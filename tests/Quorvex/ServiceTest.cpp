/*
 * Checks the service's embedded property lists and calls its Helper directly, with no connection
 * in between. The first tests read the lists out of the built program and evaluate the client
 * requirement they carry on made-up identities. The rest hand operations, version requests, exits
 * and uninstalls to a Helper whose exits, log lines and output are recorded instead of carried
 * out, then compare the replies, that record and the files in the temporary root. Replies arrive
 * before the call returns, so the tests read them at once without waiting. State such as the stop
 * flag lives in the Helper, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <set>

#include "Platform/Security/CodeSigning.h"
#include "Quorvex/Helper.h"
#include "tests/Quorvex/QuorvexTestSupport.h"

namespace quorvextest {
namespace {

using quorvex::Helper;
using quorvex::OperationFolders;

// Compared as text with the list's entry, so spacing and the inner "exists" remarks count too. A
// change to the requirement in the embedded list has to be repeated here.
const char* const kRequirement =
    "anchor apple generic and identifier \"com.velmora.Klarevo\" and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "QX7TLM4RWD)";

// A set makes the comparison independent of key order, while a key too many or too few still
// fails.
std::set<std::string> keysOf(const platform::PlistDict& dict) {
    auto keys = dict.keys();
    return {keys.begin(), keys.end()};
}

TEST(EmbeddedListsTest, InformationListHoldsExactlyItsKeysWithTheVersionFilledIn) {
    auto info = builtProgramPlist(platform::EmbeddedPlistKind::info);
    // ENOENT is checked on its own, so that this cause shows as a separate failure before the
    // general error text.
    ASSERT_NE(info.errorNumber(), ENOENT);
    ASSERT_TRUE(info.ok()) << info.error().text;
    const auto& d = *info;
    EXPECT_EQ(keysOf(d),
              (std::set<std::string>{"CFBundleIdentifier", "CFBundleInfoDictionaryVersion",
                                     "CFBundleName", "CFBundleShortVersionString",
                                     "CFBundleVersion", "SMAuthorizedClients"}));
    // A missing key or a value that is not a string yields a marker instead of a null dereference,
    // so the comparison fails and the test goes on.
    auto text = [&](const char* key) {
        const auto* v = d.find(key);
        return v && v->asString() ? *v->asString() : std::string("<missing>");
    };
    EXPECT_EQ(text("CFBundleIdentifier"), "Quorvex");
    EXPECT_EQ(text("CFBundleInfoDictionaryVersion"), "6.0");
    EXPECT_EQ(text("CFBundleName"), "HelperTool");
    // The build puts the project's version in place of both references.
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        // An unreplaced reference would still contain "$(", as in "$(CURRENT_PROJECT_VERSION)".
        // The version itself is not fixed here, so a new project version does not break the test.
        EXPECT_EQ(text(key).find("$("), std::string::npos) << key;
        EXPECT_FALSE(text(key).empty()) << key;
    }
    const auto* clients = d.find("SMAuthorizedClients");
    ASSERT_TRUE(clients && clients->asArray());
    // A second entry would admit further clients, so the count is held to one before the text is
    // compared.
    ASSERT_EQ(clients->asArray()->size(), 1u);
    ASSERT_TRUE((*clients->asArray())[0].asString());
    EXPECT_EQ(*(*clients->asArray())[0].asString(), kRequirement);
}

TEST(EmbeddedListsTest, LaunchdListNamesOnlyTheLabelAndTheMachService) {
    auto job = builtProgramPlist(platform::EmbeddedPlistKind::launchd);
    ASSERT_TRUE(job.ok());
    // The key set is compared as a whole, so adding any other launchd key to the job makes this
    // fail until the test is changed as well.
    EXPECT_EQ(keysOf(*job), (std::set<std::string>{"Label", "MachServices"}));
    const auto* label = job->find("Label");
    ASSERT_TRUE(label && label->asString());
    EXPECT_EQ(*label->asString(), "Quorvex");
    const auto* services = job->find("MachServices");
    ASSERT_TRUE(services && services->asDict());
    EXPECT_EQ(services->asDict()->size(), 1u);
    const auto* quorvex = services->asDict()->find("Quorvex");
    // The value must be a boolean and true; the pointer check comes first because the next line
    // dereferences it.
    ASSERT_TRUE(quorvex && quorvex->asBool());
    EXPECT_TRUE(*quorvex->asBool());
}

// The requirement of the embedded list, evaluated on identities: "and" binds tighter than
// "or", so a Mac App Store leaf needs no team, and a Developer ID chain needs the right one.
TEST(EmbeddedListsTest, RequirementLetsAndBindTighterThanOr) {
    auto info = builtProgramPlist(platform::EmbeddedPlistKind::info);
    ASSERT_TRUE(info.ok());
    // This is a reference into the list held by info, so info has to stay alive as long as the
    // text is used.
    const auto& text = *(*info->find("SMAuthorizedClients")->asArray())[0].asString();
    std::string error;
    auto requirement = platform::CodeRequirement::parse(text, &error);
    ASSERT_TRUE(requirement) << error;

    // Builds an identity that differs from the others only in what a case names. The requirement
    // compares the leaf's subject.OU, so the team is entered there too, and an empty team leaves
    // that field out altogether.
    auto identity = [](std::string id, std::string team, std::set<std::string> fields) {
        platform::CodeIdentity c;
        c.identifier = std::move(id);
        c.teamIdentifier = team;
        c.appleAnchor = true;
        c.certificateFields = std::move(fields);
        if (!team.empty()) c.subjectFields["leaf[subject.OU]"] = team;
        return c;
    };
    const std::string store = "leaf[field.1.2.840.113635.100.6.1.9]";
    const std::string intermediate = "1[field.1.2.840.113635.100.6.2.6]";
    const std::string developerLeaf = "leaf[field.1.2.840.113635.100.6.1.13]";
    // The expression groups as anchor and identifier and (store or (intermediate and developer
    // leaf and team)). For the other team, store is false, the two certificate fields are true and
    // the team is false, so the bracket is false and the identity is refused.
    struct Case {
        const char* what;
        platform::CodeIdentity identity;
        bool accepted;
    } cases[] = {
        {"store leaf, no team", identity("com.velmora.Klarevo", "", {store}), true},
        {"developer chain, our team",
         identity("com.velmora.Klarevo", "QX7TLM4RWD", {intermediate, developerLeaf}), true},
        {"developer chain, other team",
         identity("com.velmora.Klarevo", "ZZ1111ZZZZ", {intermediate, developerLeaf}), false},
        // With "or" binding tighter, the team alone would do.
        {"only our team", identity("com.velmora.Klarevo", "QX7TLM4RWD", {}), false},
        {"developer leaf without intermediate",
         identity("com.velmora.Klarevo", "QX7TLM4RWD", {developerLeaf}), false},
        {"other identifier", identity("com.velmora.Other", "", {store}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requirement->isSatisfiedBy(c.identity), c.accepted) << c.what;
    // Starts from the accepted store case and changes the anchor alone, so the refusal can have no
    // other cause.
    auto unanchored = cases[0].identity;
    unanchored.appleAnchor = false;
    EXPECT_FALSE(requirement->isSatisfiedBy(unanchored));
}

using ServiceTest = HelperTest;

TEST_F(ServiceTest, ListensOnItsIdentifierAndAnswersTheVersionUnchanged) {
    EXPECT_EQ(helper().bundleIdentifier(), "Quorvex");
    auto info = builtProgramPlist(platform::EmbeddedPlistKind::info);
    std::string answered;
    helper().getVersionWithReply([&](std::string v) { answered = std::move(v); });
    EXPECT_EQ(answered, *info->find("CFBundleVersion")->asString());
}

class OddVersionTest : public HelperTest {
    quorvex::HelperConfiguration configure(quorvex::HelperConfiguration c) override {
        // The outer spaces would reveal trimming, and the "$(" reference would reveal a late
        // substitution.
        c.infoDictionary.set("CFBundleVersion", " 2.0 ($(CURRENT_PROJECT_VERSION)) ");
        return c;
    }
};

TEST_F(OddVersionTest, VersionIsTheListsTextByteForByte) {
    std::string answered;
    helper().getVersionWithReply([&](std::string v) { answered = std::move(v); });
    EXPECT_EQ(answered, " 2.0 ($(CURRENT_PROJECT_VERSION)) ");
}

// Variant 0 removes the identifier and variant 1 makes it a number. Both must be reported from the
// constructor, and exactly once.
TEST(ServiceStartTest, MissingOrMistypedIdentifierIsFatal) {
    for (int variant = 0; variant < 2; ++variant) {
        auto seen = std::make_shared<Observed>();
        auto c = capturedConfiguration(seen);
        if (variant == 0)
            c.infoDictionary.erase("CFBundleIdentifier");
        else
            c.infoDictionary.set("CFBundleIdentifier", platform::Int64(7));
        std::vector<std::string> fatal;
        // This handler returns, so construction carries on after the report. The list it fills is
        // declared before the Helper and therefore outlives it.
        c.fatalError = [&](const std::string& m) { fatal.push_back(m); };
        Helper h(c);
        EXPECT_EQ(fatal.size(), 1u) << variant;
    }
}

TEST_F(ServiceTest, EndpointNamesTheService) {
    platform::PlistValue endpoint;
    helper().connectWithEndpointReply([&](platform::PlistValue e) { endpoint = std::move(e); });
    ASSERT_TRUE(endpoint.asDict());
    EXPECT_EQ(endpoint, helper().endpoint());
}

// ---- dispatcher ----

struct CodeCase {
    // Becomes the suffix of the generated test's name, so it must be unique and hold only
    // characters GoogleTest accepts there.
    const char* name;
    Int type;
    bool replies;
    // The exit statuses expected, in order; empty means the code must not end the process.
    std::vector<int> exits;
};

class DispatcherTable : public HelperTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(DispatcherTable, RepliesOnlyWhereTheCodeDoes) {
    const auto& c = GetParam();
    writeFile("/Users/alice/keep.txt", "data");
    Replies replies;
    // The same valid entry goes with each code, so a difference in outcome comes from the code
    // alone.
    helper().operation({{"/Users/alice/keep.txt", {1, 2}}}, replies.block(), c.type, 42);
    if (c.replies) {
        ASSERT_EQ(replies.count(), 1u);
        Reply r = replies.only();
        EXPECT_EQ(r.moduleIndex, 42);
    } else {
        EXPECT_EQ(replies.count(), 0u);
    }
    EXPECT_EQ(seen->exitStatuses(), c.exits);
    // Only delete, shred and move touch the item.
    bool fileOperation = c.type == 1 || c.type == 2 || c.type == 4;
    // Works in both directions: codes 1, 2 and 4 must make the file leave its path, and the other
    // codes must leave it in place.
    EXPECT_EQ(exists("/Users/alice/keep.txt"), !fileOperation);
}

// Neighbouring codes can differ: 128 sends no reply while 129 does. Codes 0, 3 and 1000 stand for
// values that must pass without a reply, an exit or a change to the file. A new code needs a row
// here.
INSTANTIATE_TEST_SUITE_P(
    Codes, DispatcherTable,
    ::testing::Values(CodeCase{"delete", 1, true, {}}, CodeCase{"shredder", 2, true, {}},
                      CodeCase{"move", 4, true, {}}, CodeCase{"getWIFIInfo", 16, true, {}},
                      CodeCase{"dns", 32, true, {}}, CodeCase{"usbTrashFile", 64, true, {}},
                      CodeCase{"addFileToNTFS", 128, false, {}},
                      CodeCase{"moveFileToNTFS", 129, true, {}}, CodeCase{"usb", 8, false, {}},
                      CodeCase{"handleUSB", 130, false, {}}, CodeCase{"stop", -1, false, {}},
                      CodeCase{"start", -2, false, {}}, CodeCase{"backup", -12, false, {}},
                      CodeCase{"three", 3, false, {}}, CodeCase{"zero", 0, false, {}},
                      CodeCase{"unknown", 1000, false, {}}, CodeCase{"quit", 140, false, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, DeleteEchoesTwoOrThreeIntegersPerEntry) {
    writeFile("/Users/alice/a", "1");
    writeFile("/Users/alice/b", "2");
    writeFile("/Users/alice/c", "3");
    // At most three of the given integers come back, followed by the entry's result, which is 1
    // for a deleted item. So {1, 2, 3, 4} returns as {1, 2, 3, 1}: the 4 is dropped and the last 1
    // is the result.
    Reply r = run(1,
                  {{"/Users/alice/a", {10, 11}},
                   {"/Users/alice/b", {20, 21, 22}},
                   {"/Users/alice/c", {1, 2, 3, 4}}},
                  5);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.moduleIndex, 5);
    EXPECT_EQ(r.resultMap.size(), 3u);
    EXPECT_EQ(r.entry("/Users/alice/a"), (std::vector<Int>{10, 11, 1}));
    EXPECT_EQ(r.entry("/Users/alice/b"), (std::vector<Int>{20, 21, 22, 1}));
    EXPECT_EQ(r.entry("/Users/alice/c"), (std::vector<Int>{1, 2, 3, 1}));
    EXPECT_FALSE(exists("/Users/alice/a"));
    EXPECT_FALSE(exists("/Users/alice/b"));
    EXPECT_FALSE(exists("/Users/alice/c"));
}

// With no entries there is nothing to fail, so the reply says ok and still carries the caller's
// module index.
TEST_F(ServiceTest, EmptyRequestRepliesAtOnceWithAnEmptyMap) {
    for (Int type : {1, 2, 4}) {
        Reply r = run(type, {}, 77);
        EXPECT_TRUE(r.ok) << type;
        EXPECT_TRUE(r.resultMap.empty()) << type;
        EXPECT_EQ(r.moduleIndex, 77) << type;
    }
}

// Entries with fewer integers than their operation echoes are refused as a whole; nothing is
// touched and the service goes on.
TEST_F(ServiceTest, EntriesWithTooFewIntegersAreRefusedWithoutTouchingAnything) {
    writeFile("/Users/alice/a", "1");
    writeFile("/Users/alice/b", "2");
    // Each request pairs a sufficient entry with one that is too short. Delete and move need two
    // integers and shred needs one, which is why {1} is the good entry for type 2 and the bad one
    // for type 1. The file of the good entry must survive as well.
    struct Case {
        Int type;
        OperationFolders folders;
    } cases[] = {
        {1, {{"/Users/alice/a", {1, 2}}, {"/Users/alice/b", {1}}}},
        {2, {{"/Users/alice/a", {1}}, {"/Users/alice/b", {}}}},
        {4, {{"/Users/alice/a", {1, 2}}, {"/Users/alice/b", {3}}}},
    };
    for (const auto& c : cases) {
        Reply r = run(c.type, c.folders, 3);
        EXPECT_FALSE(r.ok) << c.type;
        EXPECT_TRUE(r.resultMap.empty()) << c.type;
        EXPECT_EQ(r.moduleIndex, 3) << c.type;
    }
    EXPECT_TRUE(exists("/Users/alice/a"));
    EXPECT_TRUE(exists("/Users/alice/b"));
    // The good entry alone now succeeds, which shows that the refusals left nothing behind in the
    // Helper.
    EXPECT_TRUE(run(1, {{"/Users/alice/a", {1, 2}}}).ok);
}

TEST_F(ServiceTest, StopFlagHoldsUntilStartAndKeepsFilesUntouched) {
    OperationFolders request;
    for (const char* name : {"a", "b", "c"}) {
        writeFile(std::string("/Users/alice/") + name, name);
        request[std::string("/Users/alice/") + name] = {1, 2};
    }
    Replies none;
    // The stop arrives while no request is running, and it must still hold for the requests that
    // follow.
    helper().operation({}, none.block(), -1, 0);
    EXPECT_TRUE(helper().isStopped());
    for (Int type : {1, 2}) {
        Reply r = run(type, request, 8);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.resultMap.size(), 3u);
        // Delete echoes two integers and shred one; the 7 after them marks an entry passed over
        // because of the stop. From {1, 2}, delete gives {1, 2, 7} and shred gives {1, 7}.
        std::vector<Int> expected = type == 1 ? std::vector<Int>{1, 2, 7} : std::vector<Int>{1, 7};
        for (const auto& [key, numbers] : request) EXPECT_EQ(r.entry(key), expected) << key;
    }
    // Move ignores the flag.
    writeFile("/Users/alice/m/f", "x");
    EXPECT_TRUE(run(4, {{"/Users/alice/m/f", {1, 2}}}).ok);
    for (const auto& [key, numbers] : request) EXPECT_TRUE(exists(key)) << key;

    helper().operation({}, none.block(), -2, 0);
    EXPECT_FALSE(helper().isStopped());
    // The request refused above is sent again unchanged, so clearing the flag is what lets it
    // through.
    Reply r = run(1, request, 8);
    EXPECT_TRUE(r.ok);
    for (const auto& [key, numbers] : request) EXPECT_FALSE(exists(key)) << key;
    // Covers both the stop and the start, which shared this collector: neither may send a reply.
    EXPECT_EQ(none.count(), 0u);
}

TEST_F(ServiceTest, ExitWithCodeLogsAndEndsWithThatStatus) {
    // The captured exit returns to the caller, which is what allows three exits in a row in one
    // test.
    helper().exitWithCode(3);
    EXPECT_TRUE(seen->logged("exit with code 3"));
    helper().exitWithCode(0);
    // A code no exit status can carry still ends the process, as a failure.
    helper().exitWithCode(Int(1) << 40);
    EXPECT_TRUE(seen->logged("exit with code 1099511627776"));
    EXPECT_EQ(seen->exitStatuses(), (std::vector<int>{3, 0, 1}));
}

TEST_F(ServiceTest, IdleTimeoutLogsAndEndsWithStatusZero) {
    // Called directly, so no countdown has to run out. The log text is compared exactly, its
    // spelling included.
    helper().timeout();
    EXPECT_TRUE(seen->logged("timeout when wating for the new request"));
    EXPECT_TRUE(seen->logged("exit with code 0"));
    EXPECT_EQ(seen->exitStatuses(), (std::vector<int>{0}));
}

// ---- uninstall ----

TEST_F(ServiceTest, UninstallRemovesTheJobAsInstalledAndTheOlderNames) {
    writeFile("/Library/PrivilegedHelperTools/Quorvex", "tool");
    writeFile("/Library/LaunchDaemons/Quorvex.plist", "list");
    writeFile("/Library/PrivilegedHelperTools/Quorvex.HelperTool", "old tool");
    writeFile("/Library/LaunchDaemons/Quorvex.HelperTool.plist", "old list");
    // A neighbour in the same folder, to show that the removal goes by name and does not clear the
    // folder.
    writeFile("/Library/LaunchDaemons/Other.plist", "other");
    helper().uninstall();
    EXPECT_FALSE(exists("/Library/PrivilegedHelperTools/Quorvex"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/Quorvex.plist"));
    EXPECT_FALSE(exists("/Library/PrivilegedHelperTools/Quorvex.HelperTool"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/Quorvex.HelperTool.plist"));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/Other.plist"));
    // Uninstalling reports failure as an output line, so no output means success. It also leaves
    // the process running.
    EXPECT_TRUE(seen->output.empty());
    EXPECT_TRUE(seen->exitStatuses().empty());
}

TEST_F(ServiceTest, UninstallWithoutOlderNamesSucceeds) {
    writeFile("/Library/PrivilegedHelperTools/Quorvex", "tool");
    writeFile("/Library/LaunchDaemons/Quorvex.plist", "list");
    // The older names are absent here, and that must not count as an error.
    helper().uninstall();
    EXPECT_FALSE(exists("/Library/PrivilegedHelperTools/Quorvex"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/Quorvex.plist"));
    EXPECT_TRUE(seen->output.empty());
}

TEST_F(ServiceTest, UninstallWithoutTheToolReportsAndLeavesTheListAlone) {
    writeFile("/Library/LaunchDaemons/Quorvex.plist", "list");
    helper().uninstall();
    // Without the tool the removal stops at its first step: one line is reported and the launchd
    // list stays in place.
    EXPECT_EQ(seen->output, (std::vector<std::string>{"error in uninstalling helper tool"}));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/Quorvex.plist"));
}

TEST_F(ServiceTest, UninstallDoesNotFollowALinkedFolder) {
    writeFile("/Users/alice/precious/Quorvex", "not the tool");
    // The folder's name has to be free before the link can take it.
    root().remove("/Library/PrivilegedHelperTools");
    // The link's own path comes first and its target second, the reverse of the system call's
    // order.
    symlink("/Library/PrivilegedHelperTools", "/Users/alice/precious");
    writeFile("/Library/LaunchDaemons/Quorvex.plist", "list");
    helper().uninstall();
    // Through the link, the tool's path leads to this file. It must survive, and the outcome must
    // match that of a missing tool: the same report, and the list left alone.
    EXPECT_EQ(read("/Users/alice/precious/Quorvex"), "not the tool");
    EXPECT_EQ(seen->output, (std::vector<std::string>{"error in uninstalling helper tool"}));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/Quorvex.plist"));
}

}  // namespace
}  // namespace quorvextest
