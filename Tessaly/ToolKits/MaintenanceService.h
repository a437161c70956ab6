#pragma once
// The maintenance feature: the system-wide plug-ins (Spotlight importers, preference panes,
// Internet plug-ins) with their " Disabled" twin folders, the privileged helper tools, and
// removing, disabling and enabling plug-ins through the privileged helper.
//
// Requests to the helper do everything up to sending on the caller's thread; `finish` runs
// there, before the call returns, when no helper can be had (also when the application has no
// bundle identifier, so no service name), and otherwise once, on the queue that delivers the
// helper's reply. A connection that breaks before the reply gives finish(false, []) and
// changes nothing.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"

namespace platform {
class SerialGCDService;
struct ScanRecord;
}  // namespace platform

namespace tessaly {

class CategoryInformation;
class FeatureInformation;
class FileInformation;
class ScannedItemRequest;

// One item the helper reported on (or that could not be sent): its path, a HelperEventErrorID
// raw value and the helper's text.
struct ExtensionFinishItem {
    URL url;
    Int status = 0;
    std::string text;
};
using ExtensionFinishCallback =
    std::function<void(bool ok, const std::vector<ExtensionFinishItem>& items)>;

// One move: where the item is, where it goes, and the entry that describes it.
struct ExtensionMove {
    URL source;
    URL target;
    std::shared_ptr<FileInformation> entry;
};

class MaintenanceService {
  public:
    enum class MaintenanceSting { SpotlightPlugins, SafariExtensions, InternetExtensions };
    // Bundle identifier -> [helper tool, first application by path, launchd list if any].
    using HelperToolResult = std::map<std::string, std::vector<URL>>;

    // What a failed request reports for every item when no helper can be had.
    static constexpr const char* privilegeInstallFailText = "Privilege Install Fail!";

    MaintenanceService() = default;
    virtual ~MaintenanceService() = default;
    MaintenanceService(const MaintenanceService&) = delete;
    MaintenanceService& operator=(const MaintenanceService&) = delete;

    // The one shared instance, created on first use.
    static std::shared_ptr<MaintenanceService> shard();

    // Fills the feature with the three plug-in categories, on the calling thread; `done`
    // (featureInfo, 0) is called before it returns. `progress`, `singleDone` and `dispatch`
    // are not used.
    static void scanMaintenance(const std::shared_ptr<FeatureInformation>& featureInfo,
                                const std::map<MaintenanceSting, std::string>& cateDesc,
                                ProgressCallback progress, PercentCallback showPercent,
                                SingleDoneCallback singleDone, FeatureDoneCallback done,
                                const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // The plug-ins of one kind from its folder and its disabled twin, each once, in no order.
    virtual std::vector<URL> scanSpotlightExtension();
    virtual std::vector<URL> scanPreferenceExtension();
    virtual std::vector<URL> scanInternetPlugExtension();

    // Returns at once; `finish` runs once, on a global-queue thread.
    virtual void scanHelperTool(std::function<void(const HelperToolResult& result)> finish);

    // Removes the entries of `cates` whose state is 1 and prunes the categories by the reply.
    // Each goes with the scan's record of it, and only to a helper that checks records; one
    // without a record fails ("<path> has no record of the scan"). The categories' entry lists
    // must not change until `finish` has run.
    virtual void cleanExtensionCategory(
        const std::vector<std::shared_ptr<CategoryInformation>>& cates,
        ExtensionFinishCallback finish);
    // One Clean request for the paths, each recorded as it is when asked (one that cannot be
    // looked at fails); (true, []) on success, else (false, the reply list).
    virtual void cleanExtensions(const std::vector<URL>& cleanPaths,
                                 ExtensionFinishCallback finish);

    // Moves the entry's plug-in between its folder and the disabled twin, under a free name;
    // when switchTarget finds none, finish(false, [(url, MoveFail, why)]) before the return.
    virtual void moveExtensionCategory(const std::shared_ptr<FileInformation>& file,
                                       ExtensionFinishCallback finish);
    // One Move request; after success each entry's url and switch text follow its item (to the
    // name the helper reports under "ToPath" when it had to take another). A move with a scanned
    // entry carries the entry's record and goes only to a helper that checks it
    // (recordCheckingMoveHelperVersion); an entry without a record fails with the reason and is
    // not sent. A move without an entry is of the path the user named, as it is.
    virtual void moveExtension(const std::vector<ExtensionMove>& pathDict,
                               ExtensionFinishCallback finish);

    // The items of a reply's result dictionary that carry a text "DeleteDesc" and an integer
    // "DeleteStatus", in the dictionary's order; empty for no dictionary.
    static std::vector<ExtensionFinishItem> replyList(
        const std::optional<platform::PlistDict>& result);
    // The target of switching the plug-in at `source`: the twin folder (" Disabled" added, or
    // every " Disabled" removed) and the first free name, "Foo", "0Foo", "1Foo", ... A name is
    // free only when lstat finds nothing there; none, with the reason in *why, when a name
    // cannot be looked at or every name up to the bound is taken. The helper's own rename
    // never replaces and picks a further name itself when this one was taken meanwhile.
    static std::optional<URL> switchTarget(const URL& source, std::string* why = nullptr);
    static constexpr Int switchNameBound = 1000;
    // "Close" for an item whose folder's name contains " Disabled", else "Start".
    static std::string switchText(const URL& item);

  private:
    // The folder's own non-hidden children.
    std::vector<URL> getFileUseEnumerator(const URL& path);
    std::vector<URL> listPlugins(const char* folder, const char* suffix);

    // The Move entry: "ToPath", and the scan's record of a scanned plug-in, or for a path the
    // user named (null) the mark that says so.
    static void addToEventDict(const URL& file, const URL& toPath, platform::PlistDict& eventDict,
                               const ScannedItemRequest* scanned);
};

}  // namespace tessaly
