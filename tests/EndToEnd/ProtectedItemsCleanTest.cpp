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
#include "tests/support/ProtectedItems.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace protectedtest {

using Json = nlohmann::json;

const std::string kHost = TESSALY_BINARY_DIR "/tessaly-host";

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
