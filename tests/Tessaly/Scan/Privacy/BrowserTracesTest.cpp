// How the Chrome and Firefox scans read a store: what a budget or the deadline cut stands and is
// said, and a store another program holds is said to be held rather than shown as empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "Tessaly/Units/SqliteTool.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;
using tessaly::SqliteTool;
namespace browser = tessaly::browser;

namespace {

class BrowserStoreReadTest : public BrowserFixture {
  protected:
    void TearDown() override {
        browser::setStoreBudgets({});
        SqliteTool::setLimits({});
        BrowserFixture::TearDown();
    }
};

TEST_F(BrowserStoreReadTest, AKindCutShortKeepsWhatWasReadAndSaysSo) {
    const std::string chrome = testsupport::chromeProfile(home());
    struct Case {
        const char* name;
        bool firefox;
        Kind kind;
        const char* title;
        void (*budget)(browser::StoreBudgets&);
        size_t rows;
        bool cut;
    } const cases[] = {
        {"Chrome's visits past their rows", false, Kind::Visit, "Visit History",
         [](browser::StoreBudgets& b) { b.visits.rows = 2; }, 2, true},
        {"Firefox's visits past their rows", true, Kind::Visit, "Visit History",
         [](browser::StoreBudgets& b) { b.visits.rows = 3; }, 3, true},
        {"exactly as many visits as allowed", false, Kind::Visit, "Visit History",
         [](browser::StoreBudgets& b) { b.visits.rows = 3; }, 3, false},
        // "host.example" and ".example.com", 12 bytes each: the row that passes the bytes is
        // the last one read
        {"cookies past their bytes", false, Kind::Cookies, "Cookies",
         [](browser::StoreBudgets& b) { b.others.bytes = 11; }, 1, true},
        {"the visits' budget is not the other kinds'", false, Kind::Download, "Download History",
         [](browser::StoreBudgets& b) { b.visits.rows = 1; }, 2, false},
    };
    testsupport::makeSampleChrome(home());
    testsupport::makeSampleFirefox(home());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser::StoreBudgets budgets;
        c.budget(budgets);
        browser::setStoreBudgets(budgets);
        auto category = c.firefox ? scanFirefox() : scanChrome();
        FilePtr kind = item(*category, c.kind);
        EXPECT_EQ(kind->childrens.size(), c.rows);
        const std::string note = c.cut ? "cut after " + std::to_string(c.rows) + " rows" : "";
        EXPECT_EQ(kind->deleteErrorDesc, note);
        // The category's description has a line for each kind cut (a byte budget cuts every
        // kind that reads that much).
        const std::string& text = category->description;
        const bool said = (text + "\n").find(c.title + (": " + note) + "\n") != std::string::npos;
        EXPECT_EQ(said, c.cut) << text;
        if (!c.cut) {
            EXPECT_EQ(text.find(c.title), std::string::npos) << text;
        }
    }
}

// The deadline cuts a kind as a budget does: the rows read stand.
TEST_F(BrowserStoreReadTest, AKindPastItsDeadlineKeepsWhatWasRead) {
    testsupport::makeSampleChrome(home());
    std::string visits = "begin;";
    for (int i = 0; i < 3000; ++i)
        visits += testsupport::chromeVisit(1000 + i, 1, 13300000000000000);
    visits += "commit;";
    testsupport::makeDatabase(testsupport::chromeProfile(home()) + "/History", visits);
    // Each look at the clock is a second later; the visits may take two.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    SqliteTool::Limits limits;
    limits.clock = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks));
    };
    SqliteTool::setLimits(limits);
    browser::StoreBudgets budgets;
    budgets.visits.time = std::chrono::seconds(2);
    browser::setStoreBudgets(budgets);
    auto category = scanChrome();
    FilePtr kind = item(*category, Kind::Visit);
    EXPECT_LT(kind->childrens.size(), 3003u);
    EXPECT_EQ(kind->deleteErrorDesc,
              "cut after " + std::to_string(kind->childrens.size()) + " rows");
    EXPECT_EQ(item(*category, Kind::Cookies)->childrens.size(), 2u);  // 10 s, unchanged
}

// A store the running browser holds is named as held in its kinds and in the category, at
// once; the browser's other stores are read.
TEST_F(BrowserStoreReadTest, AStoreAnotherProgramHoldsIsSaidToBeHeld) {
    for (bool firefox : {false, true}) {
        SCOPED_TRACE(firefox ? "Firefox" : "Chrome");
        root().remove(home() + "/Library/Application Support");
        std::string store;
        if (firefox) {
            testsupport::makeSampleFirefox(home());
            store = testsupport::firefoxProfile(home()) + "/places.sqlite";
        } else {
            testsupport::makeSampleChrome(home());
            store = testsupport::chromeProfile(home()) + "/History";
        }
        std::shared_ptr<CategoryInformation> category;
        {
            testsupport::DatabaseLock lock(store);
            category = firefox ? scanFirefox() : scanChrome();
        }
        const std::string held = store + " is in use by another program";
        for (Kind k : {Kind::Visit, Kind::Download, Kind::DownloadFile, Kind::Search}) {
            EXPECT_TRUE(item(*category, k)->childrens.empty());
            EXPECT_EQ(item(*category, k)->deleteErrorDesc, k == Kind::DownloadFile ? "" : held);
        }
        EXPECT_EQ(category->description, "Visit History: " + held + "\nDownload History: " + held +
                                             "\nSearch History: " + held);
        EXPECT_FALSE(item(*category, Kind::Cookies)->childrens.empty());
    }
}

}  // namespace
