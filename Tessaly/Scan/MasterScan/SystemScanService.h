#pragma once
// The system-junk scan: what lies directly inside the roots of every category of one feature
// (system and application caches, logs and other leftovers), each visible item measured whole.
// Categories of kind SystemCache take only the items directly inside a root and leave out the
// kernel-extension and XPC helper caches.
//
// Each finished category is stored, counted and reported inside a task of the caller's serial
// runner, so singleDone and done are called on that runner's thread, one category at a time,
// and done comes once, right after the last singleDone. A feature without categories reports
// an empty table; a category without roots reports an empty list with zero totals.

#include <memory>
#include <vector>

#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class SystemScanService : public SuperScanService {
  public:
    SystemScanService() = default;

    // Returns at once; the scan reports through the callbacks.
    static void scanSystemJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                               ProgressCallback progress, PercentCallback showPercent,
                               SingleDoneCallback singleDone, JunkDoneCallback done,
                               const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProSystemJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                  ProgressCallback progress, PercentCallback showPercent,
                                  SingleDoneCallback singleDone, JunkDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // Renumbers the entries of each category 0..n-1 in list order, in place, and returns the
    // same list.
    static std::vector<std::shared_ptr<CategoryInformation>> updateSystemJunkCategory(
        std::vector<std::shared_ptr<CategoryInformation>> finishCategory);

    // SystemCache categories: items directly inside a root only, never the XPC helper or
    // kernel-extension caches, and nothing below a taken folder.
    static bool systemCacheFilter(const platform::URLResourceValues& url,
                                  platform::DirectoryEnumerator* fileManager);
    // Every other category: everything the walk offers.
    static bool commonFilter(const platform::URLResourceValues& url,
                             platform::DirectoryEnumerator* fileManager);

    static const ResourceKeys& commonKeys();
    static const ResourceKeys& systemCacheKeys();  // the common keys and the path
};

}  // namespace tessaly
