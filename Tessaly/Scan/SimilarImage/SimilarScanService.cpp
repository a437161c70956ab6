#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"

#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

void SimilarScanService::stopSimilar(const std::shared_ptr<FeatureInformation>& featureInfo,
                                     const FeatureDoneCallback& done) {
    LogService::shard().log(LogService::LogLevel::Info, "SimilarScanService stopSimilar Supend");
    if (!featureInfo) return;
    setScanStatus(featureInfo->finderID(), ScanState::end);
    if (done) done(featureInfo, 0);
}

}  // namespace tessaly
