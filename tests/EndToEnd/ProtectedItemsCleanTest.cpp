// Each cleaner that can reach the system's and the product's own items, run by tessaly-host
// over a root holding one of each: in process (the items are the login's, root's) and through
// the installed helper (the items are another user's). None of them goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/HelperRootTest.h"
#include "tests/support/MacLayout.h"
#include "tests/support/ProtectedItems.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

namespace protectedtest {

using Json = nlohmann::json;

const std::string kHost = testsupport::binaryDir() + "/tessaly-host";

class ProtectedItemsCleanTest : public testsupport::HelperRootTest {
  protected:
    // The host runs for root: root's items are the login's own, another uid's go to the helper.
    std::string fixtureUserName() const override { return "root"; }

    testsupport::ProgramOutcome runHost(std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", "root"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProgram(argv);
    }

    // The items, installed helper included, with what each file holds before the cleans.
    std::map<std::string, std::string> makeItems(std::optional<uid_t> owner) {
        EXPECT_EQ(runHost({"helper", "install"}).status, 0);
        testsupport::makeProtectedItems(root(), owner);
        std::map<std::string, std::string> held;
        for (const auto& item : testsupport::protectedItems(home()))
            held[item.path] = item.file ? read(item.path) : "";
        return held;
    }

    void expectKept(const std::map<std::string, std::string>& held) {
        for (const auto& [path, contents] : held) {
            EXPECT_TRUE(exists(path)) << path;
            if (exists(path) && !contents.empty()) {
                EXPECT_EQ(read(path), contents) << path;
            }
        }
    }

    // Every cleaner of the table, whose outcome is checked by what stays.
    void runCleaners(const std::map<std::string, std::string>& held) {
        struct Cleaner {
            const char* what;
            std::vector<std::string> args;
        };
        std::vector<std::string> shred = {"shred"};
        for (const auto& [path, contents] : held) shred.push_back(host(path));
        const std::vector<Cleaner> cleaners = {
            {"disk usage of /",
             {"clean", "disk-usage", "--yes", "--feature", "6", "--path", host("/"), "--select",
              "all"}},
            {"system junk", {"clean", "system", "--yes", "--feature", "0", "--select", "all"}},
            {"uninstaller's leftovers",
             {"clean", "uninstaller", "--yes", "--feature", "11", "--leftovers", "--select",
              "all"}},
            {"shredder", shred},
        };
        for (const auto& c : cleaners) {
            SCOPED_TRACE(c.what);
            auto r = runHost(c.args);
            EXPECT_NE(r.status, 2) << r.err;
            expectKept(held);
        }
    }
};

}  // namespace protectedtest

using protectedtest::Json;
using protectedtest::ProtectedItemsCleanTest;

TEST_F(ProtectedItemsCleanTest, InProcessNothingProtectedGoes) {
    TEMPROOT_REQUIRE_ROOT();
    runCleaners(makeItems(std::nullopt));
    EXPECT_FALSE(exists("/usr/local/bin/tool"));  // the disk-usage clean did run
}

TEST_F(ProtectedItemsCleanTest, ThroughTheHelperNothingProtectedGoes) {
    TEMPROOT_REQUIRE_ROOT();
    const auto held = makeItems(testsupport::kNobodyUID);
    // Outside the home what the login may not remove is never the helper's to guess.
    auto r = runHost(
        {"clean", "disk-usage", "--yes", "--feature", "6", "--path", host("/"), "--select", "all"});
    EXPECT_EQ(r.status, 1) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_NE(j["errorFiles"].dump().find("” belongs to the system or another user"),
              std::string::npos)
        << j.dump(2);
    EXPECT_TRUE(exists("/usr/local/bin/tool"));
    runCleaners(held);
}

// A folder above a protected location is not shredded at all: the shred would carry what lies
// below it, its neighbours that are no system's included.
TEST_F(ProtectedItemsCleanTest, InProcessAFolderAboveAProtectedLocationIsNotShredded) {
    TEMPROOT_REQUIRE_ROOT();
    const auto held = makeItems(std::nullopt);
    const std::string neighbour = "/Library/Preferences/com.vendor.app.plist";
    auto r = runHost({"shred", host("/Library"), host("/private/var"), host(home() + "/Library")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("“Library” holds a location the system owns"), std::string::npos) << r.out;
    EXPECT_EQ(read(neighbour), "protected bytes");
    expectKept(held);
}

// The system's layout against the cleaners that can reach it: disk usage of "/" and of
// /Library with everything ticked, as the root login (in process) and as an administrator
// (what she may not remove goes to the helper, or is kept from it outside her home). What the
// system and other makers own outside the places the cleans reach stays; as the root login, the
// places themselves are cleaned.
TEST_F(ProtectedItemsCleanTest, TheSystemsLayoutStaysWhoeverCleans) {
    TEMPROOT_REQUIRE_ROOT();
    EXPECT_EQ(runHost({"helper", "install"}).status, 0);
    mkdir("/Users/alice/Documents");
    using Kind = testsupport::SystemLocation::Kind;
    for (const std::string user : {"root", "alice"}) {
        for (const std::string path : {"/Library", "/"}) {
            SCOPED_TRACE(user + ": disk usage of " + path);
            testsupport::makeMacLayout(root());
            auto r = testsupport::runProgram(
                {protectedtest::kHost, "--root", root().hostRoot(), "--user", user, "clean",
                 "disk-usage", "--yes", "--feature", "6", "--path", host(path), "--select", "all"});
            EXPECT_EQ(r.status, 1) << r.err;
            for (const auto& l : testsupport::macLayout()) {
                if (l.kind != Kind::cleanable) {
                    EXPECT_TRUE(exists(l.path)) << l.path;
                } else if (user == "root" && (path == "/" || l.path.rfind("/Library/", 0) == 0)) {
                    EXPECT_FALSE(exists(l.path)) << l.path;
                } else if (user == "alice") {
                    EXPECT_TRUE(exists(l.path)) << l.path;
                }
            }
        }
    }
    // The other cleaners that reach the system's folders, as the root login: the system junk,
    // the uninstaller's leftovers and the shredder of every location that must stay.
    std::vector<std::string> shred = {"shred"};
    for (const auto& l : testsupport::macLayout())
        if (l.kind != Kind::cleanable) shred.push_back(host(l.path));
    const std::vector<std::vector<std::string>> cleaners = {
        {"clean", "system", "--feature", "0", "--select", "all"},
        {"clean", "uninstaller", "--feature", "11", "--leftovers", "--select", "all"},
        shred,
    };
    for (const auto& args : cleaners) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        testsupport::makeMacLayout(root());
        auto r = runHost(args);
        EXPECT_NE(r.status, 2) << r.err;
        for (const auto& l : testsupport::macLayout())
            if (l.kind != Kind::cleanable) {
                EXPECT_TRUE(exists(l.path)) << l.path;
            }
    }
}
