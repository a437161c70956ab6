#pragma once
// The device-backup scan: what lies directly inside the roots of every category of one
// feature, each visible item measured whole. A backup folder (its path runs through
// "/Application Support/MobileSync/Backup") takes its title from the "Display Name" of its
// "Info.plist", read through a short-lived copy in the Documents folder that is removed again.
//
// Categories are reported on the main queue as they finish, and done comes once, right after
// the last one. A category without roots is reported under its own finderID with no entries,
// and the feature's scan state reads end from that moment; a feature without categories
// reports an empty table.

#include <memory>
#include <string>

#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class iTunesScanService : public SuperScanService {
  public:
    iTunesScanService() = default;

    // Returns at once; the scan reports through the callbacks.
    static void scaniTunesJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                               ProgressCallback progress, PercentCallback showPercent,
                               SingleDoneCallback singleDone, JunkDoneCallback done,
                               const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProiTunesJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                  ProgressCallback progress, PercentCallback showPercent,
                                  SingleDoneCallback singleDone, JunkDoneCallback done,
                                  const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // Takes everything the walk offers.
    static bool filter(const platform::URLResourceValues& url,
                       platform::DirectoryEnumerator* fileManager);

    // The text that marks a backup entry's path.
    static constexpr const char* backupPathText = "/Application Support/MobileSync/Backup";
    // Gives a backup entry the display name of its device; any other entry is left alone.
    static void nameBackup(FileInformation& entry);

    static const ResourceKeys& resourceKeys();
};

}  // namespace tessaly
