#pragma once
// The photo-library cache scan: the picture files (PNG and JPEG by name) in four internal
// folders of the user's photo library. Every category walks the same folders.

#include <memory>
#include <optional>
#include <string>

#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class PhotoScanService : public SuperScanService {
  public:
    PhotoScanService() = default;

    // The folders inside the library, read by each category task when it runs.
    static std::string osx12PhotoPath1();  // "resources/media/face"
    static void setOsx12PhotoPath1(const std::string& path);
    static std::string osx12PhotoPath2();  // "resources/media/master"
    static void setOsx12PhotoPath2(const std::string& path);
    static std::string osx12PhotoPath3();  // "resources/Version"
    static void setOsx12PhotoPath3(const std::string& path);
    static std::string osx12PhotoPath4();  // "resources/caches"
    static void setOsx12PhotoPath4(const std::string& path);
    static std::string osx11PhotoPath1();  // "resources/media/moduleresources"; never read
    static void setOsx11PhotoPath1(const std::string& path);

    // Sets the feature's status to start without looking, then runs the scan. Returns at
    // once; reports through the callbacks on the main queue, results keyed by category index.
    static void scaniPhotoJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                               ProgressCallback progress, PercentCallback showPercent,
                               SingleDoneCallback singleDone, JunkDoneCallback done,
                               const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProiPhotoJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                  ProgressCallback progress, PercentCallback showPercent,
                                  SingleDoneCallback singleDone, JunkDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // The last visible item directly in the user's Pictures folder whose name contains
    // "photoslibrary"; nullopt when there is none.
    static std::optional<URL> getPhotoslibraryPath();

    // Names containing ".png", ".jpg" or ".jpeg" (case-sensitive).
    static bool filter(const platform::URLResourceValues& url,
                       platform::DirectoryEnumerator* fileManager);

    // The run's steps.
    static void showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction);
    static void done(const std::shared_ptr<JunkScanFrame>& run, Int ci, const RootResults& details,
                     const RootInfos& info);
    static void dones(const std::shared_ptr<JunkScanFrame>& run, Int ci, Entries detail,
                      std::shared_ptr<ScanFilesInformation> info);

    static const ResourceKeys& resourceKeys();
};

}  // namespace tessaly
