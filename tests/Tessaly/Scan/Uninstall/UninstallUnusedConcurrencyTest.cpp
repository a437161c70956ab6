// Unused applications: the checks run on the global queue and report on a private runner.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "tests/Tessaly/Scan/Uninstall/UninstallFilesFixture.h"

namespace uninstalltest {
namespace {

using Categories = std::vector<std::shared_ptr<CategoryInformation>>;

class UninstallUnusedTest : public UninstallFilesFixture {};

TEST_F(UninstallUnusedTest, ApplicationsOfWhichNoCopyWasOpened) {
    for (const char* a : {"/Applications/A.app", "/Applications/B.app", "/Applications/C.app",
                          "/Applications/A2.app", "/Applications/B2.app"})
        app(a, "com.example.x");
    mdlsAnswers({{"/Applications/B2.app", "kMDItemLastUsedDate = 2024-01-01"},
                 {"/Applications/C.app", "kMDItemFSSize = 10"}});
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
    std::set<std::shared_ptr<CategoryInformation>> unused(got.begin(), got.end());
    EXPECT_EQ(unused, (std::set<std::shared_ptr<CategoryInformation>>{a, c, gone}));
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(a->childrenCateogry->size(), 1u);

    bool atOnce = false;
    UninstallScanService::getUnusedAppPath({},
                                           [&](const Categories& list) { atOnce = list.empty(); });
    EXPECT_TRUE(atOnce);
}

}  // namespace
}  // namespace uninstalltest
