#pragma once
// The base of every scanner and the holder of the state all scans share: the scan-status table
// (kept in Tessaly/Units/ScanStatusTable.h, where the walks below the scanners read it), the
// progress service of the scan that started last, the file manager and the fallback values
// of result entries. Each single read or write of the shared values is safe from any thread;
// nothing holds them across steps.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/URL.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Units/FileManagerSlot.h"
#include "Tessaly/Units/ScanStatusTable.h"

namespace platform {
class FileManager;
class SerialGCDService;
}  // namespace platform

namespace tessaly {

class CategoryInformation;
class FeatureInformation;
class FileInformation;
class PercentService;
class ScanFilesInformation;

class SuperScanService {
  public:
    using Int = platform::Int;
    using Int64 = platform::Int64;

    using ScanState = tessaly::ScanState;
    static std::optional<ScanState> ScanStateFromRawValue(Int raw);
    static constexpr Int rawValue(ScanState s) { return static_cast<Int>(s); }

    SuperScanService() = default;
    virtual ~SuperScanService() = default;

    // The scan-status table: feature finderID -> ScanState raw value.
    static std::map<Int, Int> scanStatus();
    static void setScanStatus(std::map<Int, Int> table);
    static std::optional<Int> scanStatus(Int finderID);  // one entry; nullopt when missing
    static void setScanStatus(Int finderID, Int state);
    static void setScanStatus(Int finderID, ScanState state) {
        setScanStatus(finderID, rawValue(state));
    }
    // True when the entry is present and holds that state (a missing entry is neither).
    static bool scanStatusIs(Int finderID, ScanState state);
    // One step of the table: false when the entry says start, else sets start and gives true,
    // so that of two scans started at once only one runs.
    static bool startScanUnlessStarted(Int finderID);

    static platform::Image defaultImage();
    static void setDefaultImage(const platform::Image& image);
    static std::string defaultTitle();
    static void setDefaultTitle(const std::string& title);
    static Int defaultSize();
    static void setDefaultSize(Int size);
    static Int defaultSearchKeySize();
    static void setDefaultSearchKeySize(Int size);
    static platform::URL defaultURL();
    static void setDefaultURL(const platform::URL& url);
    static platform::URL supportFolder();
    static void setSupportFolder(const platform::URL& url);
    static std::shared_ptr<PercentService> percentService();
    static void setPercentService(std::shared_ptr<PercentService> service);

    static void stopScan(const std::shared_ptr<FeatureInformation>& featureInfo);
    static std::string handleURLToString(const platform::URL& url);
    static std::string handleStringToString(const std::string& url);

    // --- Directory walk (SuperScanServiceWalk.cpp) ---
    using ResourceKeys = std::vector<platform::URLResourceKey>;
    // Takes an item (true) or passes it over; the enumerator is null when the root is a file.
    using FilterFunc =
        std::function<bool(const platform::URLResourceValues&, platform::DirectoryEnumerator*)>;
    using Entries = std::vector<std::shared_ptr<FileInformation>>;
    using RootResults = std::unordered_map<platform::URL, Entries>;
    using RootInfos = std::unordered_map<platform::URL, std::shared_ptr<ScanFilesInformation>>;
    using WalkDone = std::function<void(const RootResults& results, const RootInfos& infos)>;
    using RootDone = std::function<void(const std::shared_ptr<ScanFilesInformation>& info,
                                        const Entries& entries)>;

    // Walks every root on its own global-queue task, merges each root's result on
    // dispatchQueue and calls done once, after the last merge. Returns at once. A walk given
    // filterKeys shows the filter only those values and reads the others for taken items
    // alone; without them the filter sees every key asked for. A walk that lists in parallel
    // lists a root's folders on every core (with the platform's own file manager and no error
    // handler), calling the filter on several threads at once; what it takes, counts and
    // reports, and in which order, stays that of one thread, and a stop keeps what one thread
    // would have taken up to some item.
    static void getListFromUrls(const std::shared_ptr<FeatureInformation>& featureInfo,
                                const std::vector<platform::URL>& urls, Int state,
                                const ResourceKeys& propertiesForKey,
                                platform::NSDirectoryEnumerationOptions enumOptions, Int scanID,
                                ProgressCallback progress, PercentCallback showPercent,
                                FilterFunc filterFunc, WalkDone done,
                                const std::shared_ptr<platform::SerialGCDService>& dispatchQueue,
                                const std::shared_ptr<CategoryInformation>& categoryInfo,
                                bool isContainZeroItem = false, ResourceKeys filterKeys = {},
                                bool listInParallel = false);
    // Walks one root on the calling thread; done is called before it returns.
    static void getListFromUrl(const std::shared_ptr<FeatureInformation>& featureInfo,
                               const platform::URL& url, Int state,
                               const ResourceKeys& propertiesForKey,
                               platform::NSDirectoryEnumerationOptions enumOptions, Int scanID,
                               platform::DirectoryEnumerationErrorHandler errorHandle,
                               FilterFunc filterFunc, ProgressCallback progress, RootDone done,
                               const std::shared_ptr<CategoryInformation>& categoryInfo,
                               bool isContainZeroItem = false, const ResourceKeys& filterKeys = {},
                               bool listInParallel = false);

    // --- Size measuring and single-item records (SuperScanServiceSize.cpp) ---
    static Int64 calculateSize(const platform::URL& url, Int kind);
    // 0 as soon as the feature's scan reads suspend.
    static Int64 appCalculateSize(const platform::URL& url, Int kind, Int finderID);
    static std::shared_ptr<FileInformation> getFileInformationFromUrl(
        const platform::URL& url, const ResourceKeys& propertiesForKey,
        std::optional<Int64> inputSize = std::nullopt);
    static std::shared_ptr<FileInformation> getFileInformationFromUrl(
        const platform::URL& url, const ResourceKeys& propertiesForKey,
        const std::shared_ptr<CategoryInformation>& categoryInfo,
        std::optional<Int64> inputSize = std::nullopt);
    static Int64 getPackageSizeFromTerminal(const platform::URL& url);
    static std::vector<std::string> regexGetSub(const std::string& pattern, const std::string& str);
    static std::vector<std::shared_ptr<CategoryInformation>> largeAndOldFileFilterAllFile(
        const std::vector<std::shared_ptr<CategoryInformation>>& category);
    // The owner rule (platform::decideRemoval) as the walk and the factories record it: true
    // for what this login removes in process. The clean decides again when it runs.
    static bool canDeleteItem(const std::string& path);
};

}  // namespace tessaly
