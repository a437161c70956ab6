// Unused applications: the checks run on the global queue and report on a private runner.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "Tessaly/Units/TerminalUtils.h"
#include "tests/Tessaly/Scan/Uninstall/UninstallFilesFixture.h"

namespace uninstalltest {
namespace {

using Categories = std::vector<std::shared_ptr<CategoryInformation>>;

class UninstallUnusedTest : public UninstallFilesFixture {};

// An application counts as unused when neither it nor any of its copies has a last-used date; one
// opened copy is enough to keep the whole group out.
TEST_F(UninstallUnusedTest, ApplicationsOfWhichNoCopyWasOpened) {
    for (const char* a : {"/Applications/A.app", "/Applications/B.app", "/Applications/C.app",
                          "/Applications/A2.app", "/Applications/B2.app"})
        app(a, "com.example.x");
    // B2.app has a date. C.app gets an answer that lacks one, which counts as never opened and not
    // as a failure.
    mdlsAnswers({{"/Applications/B2.app", "kMDItemLastUsedDate = 2024-01-01"},
                 {"/Applications/C.app", "kMDItemFSSize = 10"}});
    // Builds a leader with a single copy at level 2, the shape that the application scan produces
    // for duplicates.
    auto withCopy = [&](const std::string& path, const std::string& copy) {
        auto c = record(path, path);
        c->childrenCateogry.emplace();
        c->childrenCateogry->push_back(record(copy, copy, 2));
        return c;
    };
    auto a = withCopy("/Applications/A.app", "/Applications/A2.app");  // neither opened
    auto b = withCopy("/Applications/B.app", "/Applications/B2.app");  // one copy opened
    auto c = record("/Applications/C.app", "C");
    auto gone = record("/Applications/Gone.app", "Gone");
    auto bare = record("/x", "Bare");
    // A record without a path cannot be asked about, so it must be left out and not reported as
    // unused.
    bare->urls.clear();

    std::atomic<int> calls{0};
    Categories got;
    UninstallScanService::getUnusedAppPath({a, b, c, gone, bare}, [&](const Categories& list) {
        got = list;
        ++calls;
    });
    ASSERT_TRUE(pumpUntil([&] { return calls.load() > 0; }));
    drain();
    EXPECT_EQ(calls.load(), 1);
    // Compared as a set, because the order in which results come back is not part of the contract.
    // The size checked afterwards catches a record listed twice, which the set would hide.
    std::set<std::shared_ptr<CategoryInformation>> unused(got.begin(), got.end());
    EXPECT_EQ(unused, (std::set<std::shared_ptr<CategoryInformation>>{a, c, gone}));
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(a->childrenCateogry->size(), 1u);

    // An empty input is answered before the call returns, so nothing is pumped here.
    bool atOnce = false;
    UninstallScanService::getUnusedAppPath({},
                                           [&](const Categories& list) { atOnce = list.empty(); });
    EXPECT_TRUE(atOnce);
}

// A metadata tool that gives no answer tells nothing of use: no application is unused, and the
// reason names the tool and how it failed. Its error for a bundle gone since the scan is the
// answer that the bundle has no metadata: never opened.
TEST_F(UninstallUnusedTest, AToolThatFailsListsNothingAndSaysWhy) {
    using tessaly::TerminalUtils;
    app("/Applications/A.app", "com.example.a");
    app("/Applications/B.app", "com.example.b");
    auto a = record("/Applications/A.app", "A");
    auto b = record("/Applications/B.app", "B");
    auto gone = record("/Applications/Gone.app", "Gone");
    struct Case {
        const char* name;
        std::string tool;  // the script, "" for none
        std::string why;
        Categories unused;
    };
    // The second case fails for bundles that exist, and that empties the whole answer, even for
    // Gone.app. The fourth fails for Gone.app alone and yields no reason. In the third, the script
    // waits for a child process, so only the deadline can end it.
    const std::vector<Case> cases = {
        {"no tool", "", "/usr/bin/mdls could not be started", {}},
        {"an error for bundles that are there", "exit 4\n", "/usr/bin/mdls ended with status 4",
         {}},
        {"ended at its deadline", "sleep 600 &\nwait\n",
         "/usr/bin/mdls did not answer within 0.3 s", {}},
        {"an error only for the bundle that went",
         "case \"$1\" in */Gone.app) exit 1 ;; esac\necho 'kMDItemLastUsedDate = 2024'\n", "",
         {gone}},
    };
    // Process-wide setting; 300 ms is the "0.3 s" in the expected reason.
    TerminalUtils::setToolDeadline(std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tool.empty())
            root().remove("/usr/bin/mdls");
        else
            writeTool("/usr/bin/mdls", c.tool);
        std::atomic<int> calls{0};
        Categories got;
        std::string why;
        UninstallScanService::getUnusedAppPathOrWhy(
            {a, b, gone}, [&](const Categories& list, const std::string& reason) {
                got = list;
                why = reason;
                ++calls;
            });
        ASSERT_TRUE(pumpUntil([&] { return calls.load() > 0; }));
        drain();
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(got, c.unused);
        std::atomic<bool> plain{false};
        // Starts with one entry, so an expected empty list proves that the callback assigned it.
        Categories listed = {a};
        UninstallScanService::getUnusedAppPath({a, b, gone}, [&](const Categories& list) {
            listed = list;
            plain = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return plain.load(); }));
        EXPECT_EQ(listed, c.unused) << "the same answer without the reason";
    }
    // Restores the deadline for later tests; the timed-out tools are cleared too, because the
    // third case ran mdls past its limit.
    TerminalUtils::setToolDeadline(TerminalUtils::defaultToolDeadline);
    TerminalUtils::clearTimedOutTools();
}

}  // namespace
}  // namespace uninstalltest
