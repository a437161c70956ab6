// Wi-Fi list, DNS flush and the trash listing of the service.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Quorvex/SystemOperations.h"
#include "tests/Quorvex/SystemOperationsFixture.h"
#include "tests/support/Signal.h"

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using quorvex::SystemOperations;
using quorvextest::Answer;
using quorvextest::SystemOperationsTest;

TEST(OperationReplyTest, HoldsOkMapAndModuleIndexUnderResult) {
    PlistDict map;
    map.set("Finish", PlistArray{});
    PlistDict reply = quorvex::makeOperationReply(true, map, -9);
    ASSERT_EQ(reply.keys(), std::vector<std::string>{"result"});
    const PlistArray* result = reply.find("result")->asArray();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0], PlistValue(true));
    EXPECT_EQ((*result)[1], PlistValue(map));
    EXPECT_EQ((*result)[2], PlistValue(platform::Int64{-9}));
}

// --- Wi-Fi ---------------------------------------------------------------------------------

PlistDict network(std::optional<std::string> ssid, std::vector<PlistValue> bssids = {}) {
    PlistDict record;
    // Without a name the SSIDString key is left out altogether, which is how a test gets a
    // nameless network.
    if (ssid) record.set("SSIDString", *ssid);
    if (!bssids.empty()) {
        PlistArray list;
        for (auto& b : bssids) list.push_back(b);
        record.set("BSSIDList", list);
    }
    return record;
}

// Builds one BSSIDList element in the form the listing reads: a dictionary with the address under
// LEAKY_AP_BSSID.
PlistValue accessPoint(const std::string& address) {
    PlistDict ap;
    ap.set("LEAKY_AP_BSSID", address);
    return ap;
}

class WiFiTest : public SystemOperationsTest {
  protected:
    // The ASSERT ends only this helper when the write fails; the calling test carries on.
    void writePreferences(const PlistDict& known) {
        PlistDict root;
        root.set("KnownNetworks", known);
        mkdir("/Library/Preferences/SystemConfiguration");
        ASSERT_TRUE(platform::writePlistFile(settings.airportPreferences, root));
    }

    // Requires ok to be true for every Wi-Fi test, including those with unreadable preferences, so
    // an empty map is the only sign that nothing was found. The 5 must come back unchanged as the
    // module index.
    Answer run() {
        Answer answer;
        SystemOperations(settings).getWIFIInfo(capture(answer), 5);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.moduleIndex, 5);
        return answer;
    }
};

// A network's number is its position in KnownNetworks, counted from 0 with malformed entries
// included: home is 0, broken is 1, cafe is 2. Names and access point addresses become keys side
// by side, each holding that number.
TEST_F(WiFiTest, NamesAndAccessPointsCarryTheirNetworksNumber) {
    PlistDict known;
    known.set("wifi.ssid.home", network("Home", {accessPoint("aa:bb:cc:00:00:01"),
                                                 accessPoint("aa:bb:cc:00:00:02")}));
    known.set("wifi.ssid.broken", PlistValue("not a record"));  // uses up number 1
    // The 7 is not a dictionary, so it adds no key, yet the access point after it must still be
    // listed.
    known.set("wifi.ssid.cafe", network("Cafe", {PlistValue(7), accessPoint("dd:ee:ff:00:00:09")}));
    writePreferences(known);

    Answer a = run();
    std::map<std::string, std::vector<std::int64_t>> got;
    // A value that is not an array of integers turns into {-1}, so it shows up as a mismatch in
    // the comparison below.
    for (const auto& k : a.keys()) got[k] = a.numbers(k).value_or(std::vector<std::int64_t>{-1});
    std::map<std::string, std::vector<std::int64_t>> want{
        {"Home", {0}}, {"aa:bb:cc:00:00:01", {0}}, {"aa:bb:cc:00:00:02", {0}},
        {"Cafe", {2}}, {"dd:ee:ff:00:00:09", {2}},
    };
    EXPECT_EQ(got, want);
}

// Office is entry 0 and again entry 2; the later number replaces the earlier one while the key
// keeps its first place in the order. Entry 1 lacks a name and both addresses, and those three
// fallbacks share one key holding a single 1.
TEST_F(WiFiTest, MissingNamesFallBackToTheEmptyKeyAndTheLastNetworkOfANameWins) {
    PlistDict known;
    known.set("a", network("Office"));
    PlistDict noAddress;
    noAddress.set("Other", "x");
    known.set("b", network(std::nullopt, {PlistValue(noAddress), PlistValue(noAddress)}));
    known.set("c", network("Office"));
    writePreferences(known);

    Answer a = run();
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"Office", ""}));
    EXPECT_EQ(a.numbers("Office"), std::vector<std::int64_t>{2});
    EXPECT_EQ(a.numbers(""), std::vector<std::int64_t>{1});
}

TEST_F(WiFiTest, MissingOrMalformedPreferencesGiveAnEmptyMap) {
    EXPECT_TRUE(run().map.empty());
    writeFile(settings.airportPreferences, "not a property list");
    EXPECT_TRUE(run().map.empty());
    PlistDict root;
    // A readable property list whose KnownNetworks is an array instead of a dictionary counts as
    // malformed too.
    root.set("KnownNetworks", PlistArray{PlistValue(network("x"))});
    ASSERT_TRUE(platform::writePlistFile(settings.airportPreferences, root));
    EXPECT_TRUE(run().map.empty());
}

// --- DNS -----------------------------------------------------------------------------------

struct DnsCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters, digits or underscores.
    const char* name;
    std::optional<std::string> cacheOutput;  // nullopt: the tool is not installed
    // Has no effect when cacheOutput is nullopt, because no tool is written then.
    int cacheStatus;
    std::string killallOutput;
    int killallStatus;
    bool ok;
    std::string failureKey;  // the map's one key when not ok
    // False whenever the cache step fails, since the flush stops there and does not go on to
    // killall.
    bool killallRuns;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// DnsCase; otherwise failures would print the raw bytes of the struct.
void PrintTo(const DnsCase& c, std::ostream* os) {
    *os << c.name;
}

class DnsFlushTest : public SystemOperationsTest, public ::testing::WithParamInterface<DnsCase> {};

// Any output counts as failure, even with exit status 0. The failure key is the tool's output
// verbatim, trailing newline included; a failure with no output, or with output that is not text,
// gives "Error". CacheWarns, for example, exits 0 but fails under "warning: cache busy\n" and
// killall is not started.
TEST_P(DnsFlushTest, SucceedsOnlyWhenBothToolsExitCleanAndSilent) {
    const DnsCase& c = GetParam();
    if (c.cacheOutput) fakeTool(settings.dscacheutil, *c.cacheOutput, c.cacheStatus);
    // Installed in every case, so a missing argument record means killall was not started, not
    // that it was absent.
    fakeTool(settings.killall, c.killallOutput, c.killallStatus);

    Answer a;
    SystemOperations(settings).flushDNS(capture(a), 3);
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.moduleIndex, 3);
    if (c.ok) {
        EXPECT_TRUE(a.map.empty());
    } else {
        EXPECT_EQ(a.keys(), std::vector<std::string>{c.failureKey});
        // The failure key must be present with an empty array; an absent key would give nullopt
        // and not match.
        EXPECT_EQ(a.numbers(c.failureKey), std::vector<std::int64_t>{});
    }
    if (c.cacheOutput) {
        EXPECT_EQ(argumentsOf(settings.dscacheutil), std::vector<std::string>{"-flushcache"});
    }
    if (c.killallRuns) {
        EXPECT_EQ(argumentsOf(settings.killall),
                  (std::vector<std::string>{"-HUP", "mDNSResponder"}));
    } else {
        EXPECT_FALSE(argumentsOf(settings.killall));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DnsFlushTest,
    ::testing::Values(DnsCase{"BothClean", "", 0, "", 0, true, "", true},
                      DnsCase{"CacheWarns", "warning: cache busy\n", 0, "", 0, false,
                              "warning: cache busy\n", false},
                      DnsCase{"CacheFailsSilently", "", 1, "", 0, false, "Error", false},
                      DnsCase{"CacheNotText", "\xff\xfe", 0, "", 0, false, "Error", false},
                      DnsCase{"CacheMissing", std::nullopt, 0, "", 0, false, "Error", false},
                      DnsCase{"KillallFailsSilently", "", 0, "", 1, false, "Error", true},
                      DnsCase{"KillallComplains", "", 0, "No matching processes\n", 1, false,
                              "No matching processes\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool that never answers is ended at its deadline with what it started, and the flush fails
// with a line naming it.
TEST_F(SystemOperationsTest, ADnsToolThatNeverAnswersIsEndedWithItsGroup) {
    // Succeeds silently so that the flush gets as far as killall.
    fakeTool(settings.dscacheutil);
    const std::string pidFile = host("/records/sleeper.pid");
    // The shell waits on a background child and records the child's pid, so ending the shell alone
    // would leave the sleep running and fail the check below.
    writeTool(settings.killall, "sleep 600 &\necho $! > '" + pidFile + "'\nwait\n");
    settings.toolDeadline = std::chrono::milliseconds(200);
    Answer a;
    SystemOperations(settings).flushDNS(capture(a), 3);
    ASSERT_EQ(a.calls, 1);
    EXPECT_FALSE(a.ok);
    // The 200 ms deadline appears in the message as 0.2 s.
    EXPECT_EQ(a.keys(), std::vector<std::string>{settings.killall + " did not answer within 0.2 s"});
    const pid_t sleeper = std::stoi(read("/records/sleeper.pid"));
    // Gone, or a zombie nobody has reaped yet.
    EXPECT_TRUE(testsupport::eventually([&] {
        // The state letter follows the parenthesised command name, as in "123 (sleep) Z 1". If the
        // process is gone the file cannot be opened and the text stays empty.
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        return text.empty() || text.find(") Z ") != std::string::npos;
    }));
}

// --- trash listing -------------------------------------------------------------------------

class TrashListingTest : public SystemOperationsTest {
  protected:
    // The base SetUp must run first, because mountTable writes its file under the temporary root.
    void SetUp() override {
        SystemOperationsTest::SetUp();
        mountTable({{"/", "/dev/sda1", "ext4"}, {"/Volumes/USB", "/dev/sdb1", "exfat"}});
        trash = "/Volumes/USB/.Trashes/" + std::to_string(kClientUID);
    }

    // A trash folder owned by the client, with a file, a folder with a file and a link that
    // must not be followed.
    void fillTrash() {
        writeFile(trash + "/a.txt", "a");
        writeFile(trash + "/Old Folder/b.txt", "b");
        writeFile("/Users/alice/secret.txt", "s");
        symlink(trash + "/link", "/Users/alice");
        writeFile(trash + "/not text \xff", "c");  // cannot become a reply key
        // Comes after the writes because the folder must exist before its owner can change. Giving
        // it to another account needs root, hence the root requirement in the tests that call
        // this.
        chown(trash, kClientUID, kClientGID);
    }

    // Leaves ok to the caller, since refusals are expected results here; only the single reply and
    // the returned module index are checked for all.
    Answer list(const quorvex::OperationFolders& folders) {
        Answer a;
        SystemOperations(settings).getUSBTrashInfo(folders, client, capture(a), 11);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.moduleIndex, 11);
        return a;
    }

    std::string trash;
};

// Folders are listed with a trailing slash and the link under its own name, with nothing from
// /Users/alice. Of the requested {42, 1} each key carries only the first number. The name that is
// not text is left out without turning ok false.
TEST_F(TrashListingTest, ListsTheClientsTrashDeeplyWithoutFollowingLinks) {
    TEMPROOT_REQUIRE_ROOT();
    fillTrash();
    Answer a = list({{trash, {42, 1}}});
    EXPECT_TRUE(a.ok);
    std::vector<std::string> keys = a.keys();
    // Compares the set of keys without depending on the order in which the directories are read.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{trash + "/Old Folder/", trash + "/Old Folder/b.txt",
                                              trash + "/a.txt", trash + "/link"}));
    for (const auto& k : keys) EXPECT_EQ(a.numbers(k), std::vector<std::int64_t>{42}) << k;
}

TEST_F(TrashListingTest, EmptyOrMissingTrashGivesAnEmptySuccess) {
    TEMPROOT_REQUIRE_ROOT();
    Answer missing = list({{trash, {1}}});
    EXPECT_TRUE(missing.ok);
    EXPECT_TRUE(missing.map.empty());

    mkdir(trash);
    chown(trash, kClientUID, kClientGID);
    // The trailing slash also checks that this spelling of the client's trash is accepted.
    Answer empty = list({{trash + "/", {1}}});
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.map.empty());
}

TEST_F(TrashListingTest, RefusesFoldersThatAreNotTheClientsOwnTrash) {
    TEMPROOT_REQUIRE_ROOT();
    fillTrash();
    // Someone else's trash on the same volume, and one the client does not own.
    std::string other = "/Volumes/USB/.Trashes/999";
    writeFile(other + "/theirs.txt", "x");
    chown(other, 999);
    std::string planted = "/Volumes/Other/.Trashes/" + std::to_string(kClientUID);
    // Ownership is deliberately left unchanged here, so the folder has the client's number as its
    // name but still belongs to root.
    writeFile(planted + "/x", "x");
    // A trash reached through a link to the client's real one.
    std::string linked = "/Volumes/Linked/.Trashes";
    symlink(linked, "/Volumes/USB/.Trashes");

    // The entries without a note fail on the path itself: a ".." step, a folder named Trash
    // without the dot, no leading slash, and a subfolder of the real trash.
    const std::vector<std::string> refused{
        other,
        planted,                                                // the right name, owned by root
        "/Users/alice/.Trashes/" + std::to_string(kClientUID),  // not a mounted volume
        "/Volumes/USB/.Trashes/../.Trashes/" + std::to_string(kClientUID),
        "/Volumes/USB/Trash/" + std::to_string(kClientUID),
        "Volumes/USB/.Trashes/" + std::to_string(kClientUID),
        trash + "/Old Folder",
        "/Volumes/Linked/.Trashes/" + std::to_string(kClientUID),
    };
    // Replaces the table from SetUp so that Other and Linked count as mounted; their refusals then
    // come from the owner and the link, not from a missing mount.
    mountTable({{"/", "/dev/sda1", "ext4"},
                {"/Volumes/USB", "/dev/sdb1", "exfat"},
                {"/Volumes/Other", "/dev/sdc1", "exfat"},
                {"/Volumes/Linked", "/dev/sdd1", "exfat"}});
    for (const auto& folder : refused) {
        // One request per folder, so each refusal is seen on its own.
        Answer a = list({{folder, {1}}});
        EXPECT_FALSE(a.ok) << folder;
        EXPECT_TRUE(a.map.empty()) << folder;
    }

    // A refused entry does not hide the client's own trash in the same request.
    Answer mixed = list({{other, {1}}, {trash, {2}}});
    // One refused entry makes the whole answer not ok, although the map still carries the listing
    // of the accepted one.
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.numbers(trash + "/a.txt"), std::vector<std::int64_t>{2});
    EXPECT_FALSE(mixed.numbers(other + "/theirs.txt"));
}

// Both requests name a trash that is accepted in the listing test, so the refusals come from the
// empty number list and from the client context alone.
TEST_F(TrashListingTest, UnknownClientOrEntryWithoutNumbersIsRefused) {
    TEMPROOT_REQUIRE_ROOT();
    fillTrash();
    Answer noNumbers = list({{trash, {}}});
    EXPECT_FALSE(noNumbers.ok);
    EXPECT_TRUE(noNumbers.map.empty());

    // A freshly constructed context drops the uid, gid and pid that SetUp assigned.
    client = quorvex::ClientContext{};
    Answer unknown = list({{trash, {1}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.map.empty());
}

// With "/" as the mount point the trash is /.Trashes/4321, with no /Volumes part, and the listed
// key must not gain a doubled slash.
TEST_F(TrashListingTest, TrashOfTheRootVolume) {
    TEMPROOT_REQUIRE_ROOT();
    std::string rootTrash = "/.Trashes/" + std::to_string(kClientUID);
    writeFile(rootTrash + "/c", "c");
    chown(rootTrash, kClientUID);
    Answer a = list({{rootTrash, {3}}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.keys(), std::vector<std::string>{rootTrash + "/c"});
}

}  // namespace
