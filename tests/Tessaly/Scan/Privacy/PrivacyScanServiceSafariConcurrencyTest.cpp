// Safari's scan while its site data is measured in parallel: the kind completes once every entry
// found was handled, and numbering follows the table.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/FaultFileManager.h"
#include "tests/support/SafariFixture.h"

using namespace safaritest;

namespace {

using SafariScanConcurrencyTest = SafariFixture;

TEST_F(SafariScanConcurrencyTest, ManySitesAndOneThatCannotBeMeasured) {
    const std::string folder = testsupport::safariFolder(home()) + "/LocalStorage";
    constexpr int kSites = 60;
    // Each site's size follows from its name, site7 holding 8 bytes, so a row can be checked
    // wherever it ends up.
    for (int i = 0; i < kSites; ++i)
        writeFile(folder + "/site" + std::to_string(i) + "/data",
                  std::string(static_cast<size_t>(i + 1), 'x'));
    writeFile(testsupport::safariCookies(home()), "cookies");
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    // The listing names an entry with nothing behind it. Measuring it fails, yet it must count as
    // handled, or the kind would never complete.
    fm->listGhost(folder + "/gone.localstorage");
    tessaly::setFileManager(fm);

    auto category = scan();
    EXPECT_EQ(finishCalls_, 1);
    ASSERT_EQ(category->childrens.size(), 6u);
    FilePtr sites = item(*category, Kind::LocalStorage);
    FilePtr cookies = item(*category, Kind::Cookies);
    ASSERT_TRUE(sites && cookies);
    // Numbers 4 and 5 are places in the table of kinds and must not depend on which kind finishes
    // first.
    EXPECT_EQ(sites->finderID(), 4);
    EXPECT_EQ(cookies->finderID(), 5);
    ASSERT_EQ(sites->childrens.size(), static_cast<size_t>(kSites));
    std::set<std::string> titles;
    for (size_t j = 0; j < sites->childrens.size(); ++j) {
        const FileInformation& row = *sites->childrens[j];
        EXPECT_EQ(row.finderID(), static_cast<Int>(j));
        EXPECT_EQ(row.parentFinderID, 4);
        EXPECT_EQ(row.parentFileInfo(), sites);
        // Dropping the four letters of "site" leaves the index, so the title alone gives the
        // expected size in whatever order the rows came.
        EXPECT_EQ(row.size, std::stoi(row.title.substr(4)) + 1);
        titles.insert(row.title);
    }
    // Sixty distinct titles in sixty rows show that no site was added twice or lost.
    EXPECT_EQ(titles.size(), static_cast<size_t>(kSites));
    EXPECT_EQ(titles.count("gone.localstorage"), 0u);
    // Only site data rows carry their item's number; the cookie row has 0 although its item is
    // number 5.
    EXPECT_EQ(cookies->childrens.at(0)->parentFinderID, 0);
}

// Only the entry that cannot be measured: the kind still completes, with no row.
TEST_F(SafariScanConcurrencyTest, NoEntryMeasurable) {
    // The folder itself is real but empty; both of its listed entries are ghosts, so every
    // measurement fails.
    const std::string folder = testsupport::safariFolder(home()) + "/LocalStorage";
    mkdir(folder);
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->listGhost(folder + "/a");
    fm->listGhost(folder + "/b");
    tessaly::setFileManager(fm);
    auto category = scan();
    EXPECT_EQ(finishCalls_, 1);
    ASSERT_NE(item(*category, Kind::LocalStorage), nullptr);
    EXPECT_TRUE(item(*category, Kind::LocalStorage)->childrens.empty());
}

}  // namespace
