#pragma once
// The uninstaller's scanner: its reference lists and the scan that lists the installed
// applications.
//
// The scan asks "/usr/bin/mdfind" for every application bundle, adds the top level of
// "/Applications", examines each path on the global queue and files one application record (a
// category of kind App) per bundle identifier into the feature's first category ("All"), with
// the further installed copies of that application in the leading record's childrenCateogry at
// level 2. When the query gives nothing, a walk of "/Applications" takes its place. The
// applications that come with the system (appleApp) and set-up teasers are never listed.
//
// The lists are built once, on first read; a read gives a copy made under a lock, and an
// assignment replaces the list for every later reader.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/URL.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class CategoryInformation;
class FeatureInformation;

class UninstallScanService : public SuperScanService {
  public:
    UninstallScanService() = default;

    // Every item below "/System/Applications" (hidden ones too, not inside packages).
    static std::vector<platform::URL> blackList();
    static void setBlackList(std::vector<platform::URL> list);
    // The 17 folders in which applications leave their support files (not tested for
    // existence).
    static std::vector<std::string> regularFolderList();
    static void setRegularFolderList(std::vector<std::string> list);
    // Vendor identifiers that get extra searches.
    static std::vector<std::string> specialApp();
    static void setSpecialApp(std::vector<std::string> list);
    // Identifiers of the system's own applications; exact, case-sensitive.
    static const std::unordered_set<std::string>& appleApp();

    // Fresh lists on every call.
    static std::vector<platform::URL> getBlackList();
    static std::vector<std::string> getApplicationRegularFolder();
    static std::vector<std::string> getSpecialApp();

    // Runs scanProUninstallerSoftwareFast.
    static void scanUninstallerSoftware(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // The Spotlight scan. Refuses, logging "UninstallScanService Scanning", while the feature's
    // scan-status entry says start. Returns once the query is handed to the global queue;
    // done(feature, 0) comes once, normally from a task of dispatch. progress and singleDone
    // are never called; showPercent gets 0.5 and 1.0.
    static void scanProUninstallerSoftwareFast(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // The walk of "/Applications" (into folders, not into packages), without grouping. Ends at
    // once with done(feature, 0) when the entry says suspend. dispatch is not used.
    static void scanProUninstallerSoftwareCommon(
        const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback progress,
        PercentCallback showPercent, SingleDoneCallback singleDone, FeatureDoneCallback done,
        const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // Sets the feature's scan-status entry to end.
    static void suspendFinish(const std::shared_ptr<FeatureInformation>& featureInfo);
};

}  // namespace tessaly
