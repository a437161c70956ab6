#pragma once
// The trash scan: what lies directly inside the trash folders each category names. Each entry
// is marked for in-process or privileged removal by the deletable rule, as every walk marks
// it; the results are written into the feature's categories and the feature is reported with
// its total size.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class TrashBinScanService : public SuperScanService {
  public:
    TrashBinScanService() = default;

    // The image name the application shows for the trash; the library never reads it.
    static std::string defaultTrashBinImage();
    static void setDefaultTrashBinImage(const std::string& name);

    // Returns at once; reports through the callbacks on the main queue. singleDone is never
    // called and otherTrashBinDesc is not read.
    static void scanTrashBin(const std::shared_ptr<FeatureInformation>& featureInfo,
                             ProgressCallback progress, PercentCallback showPercent,
                             SingleDoneCallback singleDone, FeatureDoneCallback done,
                             const std::string& otherTrashBinDesc,
                             const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProTrashBin(const std::shared_ptr<FeatureInformation>& featureInfo,
                                ProgressCallback progress, PercentCallback showPercent,
                                SingleDoneCallback singleDone, FeatureDoneCallback done,
                                const std::string& otherTrashBinDesc,
                                const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // The user's trash folders on the other mounted volumes: (<volume>/.Trashes/<uid>, volume
    // name), in mount order. The start-up volume and volumes under /System are left out.
    static std::vector<std::pair<URL, std::string>> getUSBInfo();

    // Takes exactly the items directly inside a root folder, and keeps the walk out of them:
    // a taken folder is measured whole, and nothing deeper is ever taken.
    static bool filter(const platform::URLResourceValues& url,
                       platform::DirectoryEnumerator* fileManager);

    // The run's steps.
    static void showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction);
    // Category completion; the scan keeps the walk's canDelete for every trash (keepCanDelete).
    static void done(const std::shared_ptr<JunkScanFrame>& run, Int ci, const RootResults& details,
                     const RootInfos& info, bool keepCanDelete);
    static void scanDones(const std::shared_ptr<JunkScanFrame>& run, Int ci, Entries detail,
                          std::shared_ptr<ScanFilesInformation> info);

    static const ResourceKeys& resourceKeys();
};

}  // namespace tessaly
