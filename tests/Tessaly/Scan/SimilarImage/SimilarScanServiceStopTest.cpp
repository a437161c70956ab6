/*
 * Checks that stopping a similar-image scan works whatever the feature's status entry was: absent,
 * 0 or 2. Each pass resets the shared status table, calls stopSimilar and expects one callback
 * with the same feature object and size 0, and the entry set to end.
 */
#include <gtest/gtest.h>

#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"

namespace tessaly {
namespace {

TEST(SimilarScanServiceStopTest, EndsTheEntryAndReportsZeroAtOnce) {
    auto module =
        std::make_shared<ModuleInformation>(0, "M", "T", platform::Image(), "", "1",
                                            std::vector<std::shared_ptr<FeatureInformation>>{});
    auto feature = std::make_shared<FeatureInformation>(
        12, 1, platform::Image(), "F", "", std::vector<std::shared_ptr<CategoryInformation>>{},
        module, std::any());
    for (std::optional<platform::Int> before :
         {std::optional<platform::Int>(), std::optional<platform::Int>(0),
          std::optional<platform::Int>(2)}) {
        SuperScanService::setScanStatus(std::map<platform::Int, platform::Int>{});
        if (before) SuperScanService::setScanStatus(12, *before);
        int calls = 0;
        SimilarScanService::stopSimilar(
            feature, [&](const std::shared_ptr<FeatureInformation>& f, platform::Int64 size) {
                ++calls;
                EXPECT_EQ(f, feature);
                EXPECT_EQ(size, 0);
            });
        // The count is read straight after the call without pumping a queue, so the callback must
        // run before stopSimilar returns.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(SuperScanService::scanStatusIs(12, SuperScanService::ScanState::end));
    }
    // The table is static and outlives the test, so the entry for 12 is removed again.
    SuperScanService::setScanStatus(std::map<platform::Int, platform::Int>{});
}

}  // namespace
}  // namespace tessaly
