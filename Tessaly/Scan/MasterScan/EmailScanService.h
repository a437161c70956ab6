#pragma once
// The mail scan: a category of kind EmailAttachment gets the attachment files Mail keeps below
// the user's Library/Mail folder; a category of any other kind gets the direct, visible
// contents of its own root folders.

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class EmailScanService : public SuperScanService {
  public:
    EmailScanService() = default;

    // Returns at once; reports through the callbacks on the main queue, results keyed by
    // category index.
    static void scanEmailJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                              ProgressCallback progress, PercentCallback showPercent,
                              SingleDoneCallback singleDone, JunkDoneCallback done,
                              const std::shared_ptr<platform::SerialGCDService>& dispatch);
    static void scanProEmailJunk(const std::shared_ptr<FeatureInformation>& featureInfo,
                                 ProgressCallback progress, PercentCallback showPercent,
                                 SingleDoneCallback singleDone, JunkDoneCallback done,
                                 const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // The version-directory identifiers of a Mail "PersistenceInfo.plist" in the folder url,
    // read through a copy in SuperScanService::supportFolder.
    static std::vector<std::string> getMailAttachmentsDirectoryId(const URL& url);

    // The filters run on several threads at once: the walks list folders in parallel.
    // Files four or more levels below the Mail folder with an "Attachments" folder above them.
    static bool attachmentsFilter(const platform::URLResourceValues& url,
                                  platform::DirectoryEnumerator* fileManager);
    // All attachmentsFilter reads: the walk builds the other values for taken files only.
    static const ResourceKeys& attachmentsFilterKeys();
    // Takes everything.
    static bool filter(const platform::URLResourceValues& url,
                       platform::DirectoryEnumerator* fileManager);

    // The run's steps.
    static void showPercents(const std::shared_ptr<JunkScanFrame>& run, float fraction);
    static void singleSone(const std::shared_ptr<JunkScanFrame>& run, Int ci,
                           const RootResults& details, const RootInfos& info);
    static void dones(const std::shared_ptr<JunkScanFrame>& run, Int ci, Entries detail,
                      std::shared_ptr<ScanFilesInformation> info);

    static const ResourceKeys& resourceKeys();
    // "/Users/<login>/Library/Mail", built from the login name.
    static std::string mailFolderPath();
};

}  // namespace tessaly
