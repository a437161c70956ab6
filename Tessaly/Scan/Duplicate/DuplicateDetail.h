#pragma once
// What the duplicate finder's stages share and the application does not see.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/ScanRun.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly::duplicate_detail {

// One scan's completion (ScanRun); stopDuplicate silences the feature's latest run.
class DuplicateRun : public ScanRun {
  public:
    using ScanRun::ScanRun;
    static std::shared_ptr<DuplicateRun> begin(const std::shared_ptr<FeatureInformation>& feature,
                                               FeatureDoneCallback done);
    // Silences the feature's latest run, if it has not reported.
    static void silenceLatest(Int featureID);

  protected:
    const char* stopLine() const override;
};

// Reading only the first bytes of each file of a size group, and fully only those whose first
// bytes agree, gives the same groups; off, every file of a group is read whole.
bool quickDigest();
void setQuickDigest(bool on);

// Runs job(0) ... job(count - 1) on a bounded number of global-queue tasks.
void runBounded(size_t count, std::function<void(size_t)> job);

// Runs job(0) ... job(count - 1) on the calling thread and free global-queue helpers, and
// returns when all have run.
void parallelFor(size_t count, const std::function<void(size_t)>& job);

// The kind categories of a duplicate category, by finderID.
using KindCategories = std::map<Int, std::shared_ptr<CategoryInformation>>;

// Replaces the duplicate category's kind categories with new empty ones, one per key of
// childrenCateogryDict in ascending order, belonging to `feature`.
KindCategories makeKindCategories(const std::shared_ptr<CategoryInformation>& category,
                                  const std::shared_ptr<FeatureInformation>& feature);

// Files a group entry into the kind categories of the kinds given, adding its size to each.
// A kind without a category is logged once per `missing` set.
void fileGroup(const KindCategories& kinds, const std::shared_ptr<FileInformation>& group,
               const std::vector<Int>& kindList, std::set<Int>& missing);

}  // namespace tessaly::duplicate_detail
