#pragma once
// What the similar-image scan's stages share and the application does not see.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/ScanRun.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/SimilarNode.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly::similar_detail {

using Int = platform::Int;
using Int64 = platform::Int64;
using SimilarNodePtr = std::shared_ptr<SimilarNode>;

// One scan's completion (ScanRun); stopSimilar silences the feature's latest run.
class SimilarRun : public ScanRun {
  public:
    using ScanRun::ScanRun;
    static std::shared_ptr<SimilarRun> begin(const std::shared_ptr<FeatureInformation>& feature,
                                             FeatureDoneCallback done);
    static void silenceLatest(Int featureID);

    // The run's progress service, set before its tasks start: a stop ends its timer too.
    void setPercent(std::shared_ptr<PercentService> p) { percent_ = std::move(p); }
    void stopPercent() const;

    // The end of the scan: a step and the stop of the progress service, the finish line,
    // status end, done(feature, total). `logAndEnd` false: done only.
    void finish(Int64 total, const std::shared_ptr<PercentService>& percentService,
                bool logAndEnd = true);

  protected:
    const char* stopLine() const override;
    void stopClaimed() override { stopPercent(); }

  private:
    std::shared_ptr<PercentService> percent_;
};
using RunPtr = std::shared_ptr<SimilarRun>;

void log(const std::string& text);

// What discovery saw of each picture file (path -> scan stamp): a member is removed only while
// it is still that file, however long the fingerprints took.
using Stamps = std::map<std::string, platform::ScanRecord>;

// Only regular files are pictures (a link is not its target), and one file reached through
// several hard links is one picture: the first path in key order keeps it. Keys left without
// files go. Each kept file's stamp is recorded as it is first looked at.
void keepDistinctRegularFiles(SimilarScanService::ImageTable& table, Stamps& stamps);
void keepDistinctRegularFiles(SimilarScanService::ImageSetTable& table, Stamps& stamps);

// The grouping of NewLSHSearch for a run that already exists. Every pair of pictures is compared
// (no band tables): the public operations keep their band arguments and ignore them.
void newLSHSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                  const std::shared_ptr<CategoryInformation>& allCategory,
                  const std::vector<SimilarNodePtr>& resultSet,
                  const SimilarScanService::ImageTable& resultDict, const Stamps& stamps,
                  Int valuethreshold, const std::shared_ptr<PercentService>& percentService);
void lshSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
               const std::shared_ptr<CategoryInformation>& allCategory,
               const std::vector<SimilarNodePtr>& resultSet,
               const SimilarScanService::ImageSetTable& resultDict, const Stamps& stamps,
               Int valuethreshold);

// Runs work(0) .. work(count - 1) on as many tasks of the global queue as the process has
// processors (fewer for fewer items), each taking the next index in turn: however many
// pictures a scan finds, only that many are decoded at once.
void forEachOnProcessors(std::size_t count, platform::QoSClass qos,
                         std::function<void(std::size_t)> work);

// A new "All" category as the feature's only category.
std::shared_ptr<CategoryInformation> makeAllCategory(
    const std::shared_ptr<FeatureInformation>& featureInfo);

// True when path lies below folder ("/" holds everything).
bool below(const std::string& path, const std::string& folder);

}  // namespace tessaly::similar_detail
