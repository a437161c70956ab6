#pragma once
// The uninstaller's scanner: its reference lists and the scan that lists the installed
// applications.
//
// The scan asks "/usr/bin/mdfind" for every application bundle, adds the top level of
// "/Applications", examines each path on the global queue and files one application record (a
// category of kind App) per bundle identifier into the feature's first category ("All"), with
// the further installed copies of that application in the leading record's childrenCateogry at
// level 2; a plain folder of "/Applications" is looked into one level down (a maker's folder).
// When the query gives nothing, a walk of "/Applications" takes its place. The
// applications that come with the system (appleApp) and set-up teasers are never listed.
//
// The lists are built once, on first read; a read gives a copy made under a lock, and an
// assignment replaces the list for every later reader.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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
class FileInformation;
class ScanFilesInformation;

// The completion of the related-file search: the totals and the category that was filled.
using AppFilesDoneCallback = std::function<void(const std::shared_ptr<ScanFilesInformation>& info,
                                                const std::shared_ptr<CategoryInformation>& app)>;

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

    // --- Related files of one application (UninstallScanServiceFiles.cpp) ---
    // Fills the application category on the calling thread: the bundle first, then its copies
    // (level 2 sub-categories, which are then removed), the items of the common folders that
    // it owns by name or identifier, the launchd jobs and helper tools its maker's key names
    // (with the helper tool each such job runs) when no other application of the maker is
    // installed, and the hits of the vendor searches (for identifiers that
    // begin with the vendor's: only the vendor's virtual machines, folders named with its
    // extension inside the user's home below its top folders, and none while another
    // installed bundle of the vendor could claim them); each path once. The other applications
    // are every bundle the feature's last finished scan saw, or else a fresh listing of the
    // application folders and Spotlight's bundles, never the live "All" list: an item another
    // of them claims as closely or more closely stays out.
    // A stop (the feature's entry at suspend) ends it at the next of its checks. done comes
    // once, before the call returns; progress, showPercent, singleDone and dispatch are unused.
    static void scanListFromApps(const std::shared_ptr<FeatureInformation>& featureInfo,
                                 const std::shared_ptr<CategoryInformation>& app,
                                 ProgressCallback progress, PercentCallback showPercent,
                                 SingleDoneCallback singleDone, AppFilesDoneCallback done,
                                 const std::optional<std::vector<std::string>>& paths,
                                 const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // The candidates (the given paths, else the shallow listings of regularFolderList) that the
    // application owns by the claim rule (its identifier or name, alone or followed by ".",
    // "-", "_" or " " and more, names trimmed of trailing dots and blanks and compared under
    // canonical equivalence; a name that reads like an identifier only by identifier or by a
    // shown name equal to it; a short name only by equality) and that no other installed
    // application claims as closely, nor the maker's other application that the folders name
    // ("Steam Link" beside com.valvesoftware.steamlink.plist, for Steam). Empty
    // without a bundle identifier; in "/Users/Shared" only the user's own item named exactly
    // as the identifier counts; this product's own items never.
    static std::set<std::string> machAppInfoList(
        const std::string& appPath, const std::optional<std::vector<std::string>>& paths);
    // The Spotlight queries of a vendor entry ("com.vmware", "com.parallels"); none for others.
    static std::vector<std::string> getSpecialAppSpecialFile(const std::string& name);
    // "/usr/bin/mdfind" with these arguments; its output cut at every line break.
    static std::vector<std::string> getSpecialAppFile(const std::vector<std::string>& arg);

    // --- Unused applications and leftovers (UninstallScanServiceLeftovers.cpp) ---
    // The description of a leftover category that a maker with another installed application
    // may share.
    static constexpr const char* kMakerShared = "another application of this maker is installed";
    // Asks "/usr/bin/mdls" about every copy of each application on the global queue; finish
    // gets, once, the categories of which no copy shows a last-used date (the same objects, in
    // the order their checks ended), from a private runner; at once for an empty list. A
    // category without a URL is never unused.
    static void getUnusedAppPath(
        const std::vector<std::shared_ptr<CategoryInformation>>& categoryInfos,
        std::function<void(const std::vector<std::shared_ptr<CategoryInformation>>&)> finish);
    // The same check, with why it could not be made: when "/usr/bin/mdls" could not be started,
    // was ended by its deadline, or failed for a bundle that is there, no answer tells a copy
    // never opened from one whose metadata went unread, so no application is unused and `why`
    // names the tool and its failure ("" when every copy was asked). getUnusedAppPath is this
    // without the reason.
    static void getUnusedAppPathOrWhy(
        const std::vector<std::shared_ptr<CategoryInformation>>& categoryInfos,
        std::function<void(const std::vector<std::shared_ptr<CategoryInformation>>&,
                           const std::string& why)>
            finish);
    // The visible items directly inside the common folders, each once.
    static std::vector<std::string> getAllCommonPath();
    // One category per name of the common folders (".plist" taken out) that no installed
    // application may claim and that tells of an application: a bundle identifier (three
    // components at least, "group." and a known extension aside), a launchd job's label, or
    // exactly a name or identifier the install history (/Library/Receipts/InstallHistory.plist,
    // the receipts folders) records; any other name ("BraveSoftware", "Logic") is nobody's
    // known leftover. Only after a scan of the feature that ended normally with applications
    // listed and a complete list of them (else none, see incompleteApplicationList). Vendor
    // folders that installed applications share, the helpers installed applications name,
    // the system's own names (and the families it names by their beginning), this product's
    // own items, launchd jobs whose program is there (with that program, their labels and
    // their programs' bundles claiming what is named after them; but a job named by a maker's
    // key that runs a helper tool, or whose program's bundle no installed application claims,
    // goes by its maker), the shared folder's items and empty items stay out. An identifier
    // of a maker with another installed application is offered only with an application's
    // trace (its container or saved state, or a record of its installation), its category
    // described kMakerShared: the user ticks it, a "select all" leaves it. Runs on the calling
    // thread.
    static std::vector<std::shared_ptr<CategoryInformation>> getLeftoverAppPath(
        const std::shared_ptr<FeatureInformation>& featureInfo);
    // Why getLeftoverAppPath offers nothing: no scan of the feature ended normally, none is
    // listed, or the list may lack installed applications (Spotlight did not answer and a walk
    // of the application folders could not look everywhere); "" when leftovers are offered.
    // The list is complete when "/usr/bin/mdfind" answered (exit 0, within its deadline, with
    // applications), or when the walks of /Applications, /Applications/Utilities,
    // ~/Applications and every /Volumes/*/Applications finished with no folder refused.
    static std::string incompleteApplicationList(
        const std::shared_ptr<FeatureInformation>& featureInfo);

    // --- After a clean (UninstallScanServiceSort.cpp) ---
    // Prunes the feature's tree in place: deleted entries go, an application whose entries
    // were all deleted goes, the rest is renumbered, unticked and re-summed. Gives the bytes
    // deleted, the entries that failed, their texts each followed by "," and an empty list.
    // Each entry counts once, though one category may sit in two lists.
    static std::tuple<Int64, std::vector<std::shared_ptr<FileInformation>>, std::string,
                      std::vector<std::shared_ptr<CategoryInformation>>>
    sortCategory(const std::shared_ptr<FeatureInformation>& featureInfo);
};

}  // namespace tessaly
