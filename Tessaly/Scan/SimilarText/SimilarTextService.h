#pragma once
// The similar-document finder's collection: documents under the scan paths, by extension.
// Nothing compares them yet, so a scan collects and never reports: no callback is called and
// the scan-status table is only read.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/URL.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class SimilarTextService : public SuperScanService {
  public:
    using Int = platform::Int;
    // Path extension -> the documents collected with it, in collection order.
    using ExtensionTable = std::map<std::string, std::vector<platform::URL>>;

    static void scanSimilar(const std::vector<platform::URL>& scanPaths,
                            const std::shared_ptr<FeatureInformation>& featureInfo,
                            Int thresholdValue, ProgressCallback progress,
                            PercentCallback showPercent, SingleDoneCallback singleDone,
                            FeatureDoneCallback done,
                            const std::shared_ptr<platform::SerialGCDService>& dispatch,
                            platform::QoSClass qosClass = platform::QoSClass::Background);
    static void scanProAPISimilar(const std::vector<platform::URL>& scanPaths,
                                  const std::shared_ptr<FeatureInformation>& featureInfo,
                                  Int thresholdValue, ProgressCallback progress,
                                  PercentCallback showPercent, SingleDoneCallback singleDone,
                                  FeatureDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch,
                                  platform::QoSClass qosClass = platform::QoSClass::Background);

    // Called on dispatch with the table when every root of a scan has been visited; for tests,
    // since the scan itself tells no one.
    static void setCollectedObserver(std::function<void(const ExtensionTable&)> observer);
};

}  // namespace tessaly
