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

namespace platform {
class SerialGCDService;
}

namespace tessaly::duplicate_detail {

// One scan's completion, shared by its stages. Whichever reports first (the end of the scan, a
// stage that sees a stop request, or stopDuplicate) reports; the rest stay silent.
class DuplicateRun {
  public:
    // A new run, the feature's latest: stopDuplicate silences it.
    static std::shared_ptr<DuplicateRun> begin(const std::shared_ptr<FeatureInformation>& feature,
                                               FeatureDoneCallback done);
    // Silences the feature's latest run, if it has not reported.
    static void silenceLatest(Int featureID);

    DuplicateRun(const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done);

    const std::shared_ptr<FeatureInformation>& feature() const { return feature_; }
    Int featureID() const { return featureID_; }
    const FeatureDoneCallback& done() const { return done_; }

    // The feature's scan status says suspend.
    bool suspended() const;
    // Reported already, or suspended: a stage does no more work.
    bool stopped() const { return reported() || suspended(); }
    bool reported() const { return reported_.load(std::memory_order_acquire); }

    // Claims the report: true for the one caller that may report.
    bool claim() { return !reported_.exchange(true, std::memory_order_acq_rel); }

    // A stage met a stop request: unless the run has reported, the stop's log line, status end
    // and done(feature, 0).
    void stopHere();

  private:
    std::shared_ptr<FeatureInformation> feature_;
    Int featureID_;
    FeatureDoneCallback done_;
    std::atomic<bool> reported_{false};
};

// The stop's log line and status end, without the report.
void logStopAndEnd(Int featureID);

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
