// Renumbering the system-junk categories for the application.
#include <gtest/gtest.h>

#include <any>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/MasterScan/SystemScanService.h"

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::SystemScanService;
using tessaly::URL;

namespace {

// Builds an entry with a chosen number, so a test can start from the gaps a clean leaves behind.
// Only finderID and the path differ between entries; the other arguments are fixed filler.
std::shared_ptr<FileInformation> entry(Int finderID, const std::string& path) {
    return std::make_shared<FileInformation>(
        1, finderID, 0, path, platform::Image(), 1, platform::Date(),
        URL::fileURLWithPath(path, false), "", true, false, std::any(),
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 1, 0, nullptr);
}

std::shared_ptr<CategoryInformation> category(std::vector<std::shared_ptr<FileInformation>> e) {
    return std::make_shared<CategoryInformation>(1, 0, "C", platform::Image(), 0, "", 2,
                                                 std::vector<URL>{}, std::move(e), nullptr,
                                                 std::any(), 0, false);
}

}  // namespace

TEST(SystemScanServiceTest, UpdateRenumbersEachCategoryFromZero) {
    EXPECT_TRUE(SystemScanService::updateSystemJunkCategory({}).empty());

    // What is left after a clean took entries 0 and 2 of the first category.
    auto nested = entry(7, "/c/folder/inner");
    auto first = category({entry(1, "/a/1"), entry(3, "/a/3"), entry(4, "/a/4")});
    // Hangs an entry numbered 7 below the one that goes from 3 to 1, to show that renumbering
    // stays on the first level.
    first->childrens[1]->childrens.push_back(nested);
    auto second = category({entry(5, "/b/5")});
    auto empty = category({});
    auto result = SystemScanService::updateSystemJunkCategory({first, second, empty});
    ASSERT_EQ(result.size(), 3u);
    // The same object comes back, so the renumbering is done in place and the checks below can
    // read first directly.
    EXPECT_EQ(result[0], first);
    std::vector<Int> ids;
    for (const auto& e : first->childrens) ids.push_back(e->finderID());
    EXPECT_EQ(ids, (std::vector<Int>{0, 1, 2}));
    // This entry was built with number 4. The leading 2 shows that the hash string follows the new
    // number.
    EXPECT_EQ(first->childrens[2]->hashValueString(), "2:0:1:file:///a/4");
    // Numbering restarts for each category: this entry gets 0, not 3.
    EXPECT_EQ(second->childrens[0]->finderID(), 0);
    EXPECT_EQ(nested->finderID(), 7);  // entries' own children are not touched
}
