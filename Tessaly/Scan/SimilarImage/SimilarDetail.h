#pragma once
// What the similar-image scan's stages share and the application does not see.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/SimilarNode.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly::similar_detail {

using Int = platform::Int;
using Int64 = platform::Int64;
using SimilarNodePtr = std::shared_ptr<SimilarNode>;

// One scan's completion. Whichever comes first (the end of the scan, a stage that meets a stop
// request, or stopSimilar) reports; everything after it stays silent.
class SimilarRun {
  public:
    // A new run, the feature's latest: stopSimilar silences it.
    static std::shared_ptr<SimilarRun> begin(const std::shared_ptr<FeatureInformation>& feature,
                                             FeatureDoneCallback done);
    static void silenceLatest(Int featureID);

    SimilarRun(const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done);

    const std::shared_ptr<FeatureInformation>& feature() const { return feature_; }
    Int featureID() const { return featureID_; }
    bool suspended() const;
    bool reported() const { return reported_.load(std::memory_order_acquire); }
    bool stopped() const { return reported() || suspended(); }
    bool claim() { return !reported_.exchange(true, std::memory_order_acq_rel); }

    // The run's progress service, set before its tasks start: a stop ends its timer too.
    void setPercent(std::shared_ptr<PercentService> p) { percent_ = std::move(p); }
    void stopPercent() const;

    // The stop's log line, status end, done(feature, 0); nothing when already reported.
    void stopHere();
    // The end of the scan: a step and the stop of the progress service, the finish line,
    // status end, done(feature, total). `logAndEnd` false: done only.
    void finish(Int64 total, const std::shared_ptr<PercentService>& percentService,
                bool logAndEnd = true);

  private:
    std::shared_ptr<FeatureInformation> feature_;
    Int featureID_;
    FeatureDoneCallback done_;
    std::shared_ptr<PercentService> percent_;
    std::atomic<bool> reported_{false};
};
using RunPtr = std::shared_ptr<SimilarRun>;

void log(const std::string& text);

// The grouping of NewLSHSearch for a run that already exists.
void newLSHSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                  const std::shared_ptr<CategoryInformation>& allCategory,
                  const std::vector<SimilarNodePtr>& resultSet,
                  const SimilarScanService::ImageTable& resultDict, Int cutLength,
                  Int tablethreshold, Int valuethreshold,
                  const std::shared_ptr<PercentService>& percentService);
void lshSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
               const std::shared_ptr<CategoryInformation>& allCategory,
               const std::vector<SimilarNodePtr>& resultSet,
               const SimilarScanService::ImageSetTable& resultDict, Int cutLength,
               Int tablethreshold, Int valuethreshold);

// A new "All" category as the feature's only category.
std::shared_ptr<CategoryInformation> makeAllCategory(
    const std::shared_ptr<FeatureInformation>& featureInfo);

// True when path lies below folder ("/" holds everything).
bool below(const std::string& path, const std::string& folder);

}  // namespace tessaly::similar_detail
