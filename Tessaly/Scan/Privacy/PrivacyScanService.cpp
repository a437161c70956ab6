/*
 * Gathers five privacy sources into one feature result and keeps the permission name table beside
 * it. scanPrivacy guards the entry and hands over to scanProPrivacy, which builds the categories,
 * then starts one block per source on a global queue. Whatever its outcome, a source reports
 * through a PrivacyScanRun, which moves the report onto the caller's serial runner and counts it;
 * the fifth report publishes the categories and calls done. Descriptions and replaceable source
 * functions sit in one mutex-guarded process-wide object, to be set before a scan starts because a
 * scan copies what it needs at its beginning.
 */
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Model/CheckState.h"

#include <array>
#include <mutex>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using Name = PrivacyScanService::AppPermissionsName;

// One row per AppPermissionsName case; the row's index is the case's numeric value, so both
// lookups work by position.
struct PermissionEntry {
    const char* raw;
    bool offered;
};

// Declaration order; `offered` marks the services the system shows and resets.
constexpr std::array<PermissionEntry, PrivacyScanService::AppPermissionsNameCount> kPermissions{{
    {"kTCCServiceAll", false},
    {"kTCCServiceAddressBook", true},
    {"kTCCServiceContactsLimited", false},
    {"kTCCServiceContactsFull", false},
    {"kTCCServiceCalendar", true},
    {"kTCCServiceReminders", true},
    {"kTCCServiceTwitter", false},
    {"kTCCServiceFacebook", false},
    {"kTCCServiceSinaWeibo", false},
    {"kTCCServiceLiverpool", false},
    {"kTCCServiceUbiquity", false},
    {"kTCCServiceTencentWeibo", false},
    {"kTCCServiceShareKit", false},
    {"kTCCServicePhotos", true},
    {"kTCCServicePhotosAdd", false},
    {"kTCCServiceMicrophone", true},
    {"kTCCServiceCamera", true},
    {"kTCCServiceWillow", false},
    {"kTCCServiceMediaLibrary", false},
    {"kTCCServiceSiri", false},
    {"kTCCServiceMotion", false},
    {"kTCCServiceSpeechRecognition", false},
    {"kTCCServiceAppleEvents", true},
    {"kTCCServiceLinkedIn", false},
    {"kTCCServiceAccessibility", true},
    {"kTCCServicePostEvent", false},
    {"kTCCServiceListenEvent", false},
    {"kTCCServiceLocation", false},
    {"kTCCServiceSystemPolicyAllFiles", true},
    {"kTCCServiceSystemPolicySysAdminFiles", true},
    {"kTCCServiceSystemPolicyDeveloperFiles", true},
    {"kTCCServiceSystemPolicyRemovableVolumes", true},
    {"kTCCServiceSystemPolicyNetworkVolumes", true},
    {"kTCCServiceSystemPolicyDesktopFolder", true},
    {"kTCCServiceSystemPolicyDownloadsFolder", true},
    {"kTCCServiceSystemPolicyDocumentsFolder", true},
    {"kTCCServiceScreenCapture", true},
    {"kTCCServiceDeveloperTool", false},
    {"kTCCServiceFileProviderPresence", false},
    {"kTCCServiceFileProviderDomain", false},
}};
// Compares the last case's value plus one (39 + 1) with the table's 40 rows. It checks the count
// alone, so the row order has to be kept equal to the enum's by hand.
static_assert(static_cast<size_t>(Name::kTCCServiceFileProviderDomain) + 1 == kPermissions.size());

struct Shared {
    std::mutex m;  // guards descriptions and sources
    std::map<PrivacyScanService::PrivacyStatusInfo, std::string> descriptions;
    PrivacyScanService::Sources sources;
};
// Allocated once and not destroyed, so a block still running while the process exits can lock the
// mutex.
Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

// The state of one scan, held by every block, source completion and counting step of it.
class PrivacyScanRun : public std::enable_shared_from_this<PrivacyScanRun> {
  public:
    using CategoryPtr = PrivacyScanService::CategoryPtr;

    std::shared_ptr<FeatureInformation> featureInfo;
    // May be empty; it is tested before the call.
    FeatureDoneCallback done;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<PercentService> percent;
    // Chrome and Firefox stay null when their folders were not found; a null category is counted
    // but not published.
    CategoryPtr safari, chrome, firefox, recentItem, applicationPermissions;
    std::string profileName;
    Int finishedTasks = 0;  // touched only by counting steps, which never overlap

    // The finish step handed to every source; a refusal other than STOPPED hands it in again.
    void featureDone() {
        // The block owns the run, which keeps it alive until the step is counted, even after
        // scanProPrivacy and the source have returned.
        auto self = shared_from_this();
        platform::asyncRunRetrying(dispatch, [self] { self->countStep(); });
    }

    // The returned closure has to be called exactly once: a missing call leaves the count below
    // five and the status at start, so scanPrivacy would go on refusing the feature; an extra one
    // would publish before another source has finished.
    PrivacyScanService::Finish finishStep() {
        auto self = shared_from_this();
        return [self] { self->featureDone(); };
    }

  private:
    // Runs on the dispatch runner and not on the source's thread, which is why the counter and the
    // feature's category list need no lock here.
    void countStep() {
        ++finishedTasks;
        percent->progressStep();
        LogService::shard().log(LogService::LogLevel::Info,
                                "PrivacyScanService Scan Done:" + std::to_string(finishedTasks));
        // Sources that were skipped count too, so the total is five on every machine. It has to
        // match the number of blocks started and the step count given to PercentService.
        if (finishedTasks != 5) return;
        for (const CategoryPtr& category :
             {safari, chrome, firefox, recentItem, applicationPermissions}) {
            if (!category) continue;
            // The ID is the category's position in the list, taken before it is appended. With
            // Chrome absent, Safari gets 0, Firefox 1, Recent Item 2 and Application Permissions
            // 3.
            category->setFinderID(static_cast<Int>(featureInfo->categoryInfo.size()));
            featureInfo->categoryInfo.push_back(category);
        }
        // Set before done is called, so that the callback can itself start a new scan through
        // scanPrivacy without being turned away by the start test.
        SuperScanService::setScanStatus(featureInfo->finderID(), SuperScanService::ScanState::end);
        if (done) done(featureInfo, 0);
    }
};

// A missing picture gives an empty image instead of failing the scan.
platform::Image bundleImage(const std::string& name) {
    return platform::Image::named(name).value_or(platform::Image());
}

// The description is looked up here, so a later setPrivacyDescDict does not change a category
// already made. The lookup takes the shared mutex, so the caller must not hold it.
std::shared_ptr<CategoryInformation> makeCategory(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::string& title,
    platform::Image icon, PrivacyScanService::PrivacyStatusInfo key) {
    return std::make_shared<CategoryInformation>(
        rawValue(CheckState::unchecked), 0, title, std::move(icon), 0,
        PrivacyScanService::PrivacyDescDict(key).value_or(""),
        rawValue(CategoryInfomationKind::Privacy), std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 0, false);
}

}  // namespace

std::optional<PrivacyScanService::AppPermissionsName>
PrivacyScanService::AppPermissionsNameFromRawValue(std::string_view raw) {
    // The matching index is cast straight to the enum: "kTCCServiceCamera" matches at index 16,
    // the value of that case.
    for (size_t i = 0; i < kPermissions.size(); ++i)
        if (raw == kPermissions[i].raw) return static_cast<AppPermissionsName>(i);
    return std::nullopt;
}

std::string PrivacyScanService::rawValue(AppPermissionsName name) {
    // at() throws std::out_of_range for a number cast to the enum from outside 0 to 39.
    return kPermissions.at(static_cast<size_t>(name)).raw;
}

std::string PrivacyScanService::getCateogoryName(AppPermissionsName name) {
    const PermissionEntry& entry = kPermissions.at(static_cast<size_t>(name));
    if (!entry.offered) return "";
    static constexpr std::string_view prefix = "kTCCService";
    // Cuts the 11 characters of the prefix, so "kTCCServicePhotos" gives "Photos".
    // "kTCCServicePhotosAdd" is not offered and has already returned "". An offered row must start
    // with the prefix, since nothing checks it here.
    return std::string(entry.raw).substr(prefix.size());
}

std::map<PrivacyScanService::PrivacyStatusInfo, std::string> PrivacyScanService::PrivacyDescDict() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().descriptions;
}

void PrivacyScanService::setPrivacyDescDict(std::map<PrivacyStatusInfo, std::string> dict) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().descriptions = std::move(dict);
}

std::optional<std::string> PrivacyScanService::PrivacyDescDict(PrivacyStatusInfo key) {
    std::lock_guard<std::mutex> lock(shared().m);
    auto it = shared().descriptions.find(key);
    if (it == shared().descriptions.end()) return std::nullopt;
    // Returned as a copy, so no reference into the map outlives the lock.
    return it->second;
}

void PrivacyScanService::setPrivacyDescDict(PrivacyStatusInfo key, std::string description) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().descriptions[key] = std::move(description);
}

// Takes effect for scans begun afterwards; one under way goes on with the copy it took.
void PrivacyScanService::setSources(Sources sources) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().sources = std::move(sources);
}

PrivacyScanService::Sources PrivacyScanService::sources() {
    Sources s;
    {
        // The lock covers only the copy. Defaults are filled into that copy, so the stored members
        // stay empty and keep standing for the built-in scans.
        std::lock_guard<std::mutex> lock(shared().m);
        s = shared().sources;
    }
    if (!s.getChromeProfile) s.getChromeProfile = &PrivacyScanService::getChromeProfile;
    if (!s.scanSafari) s.scanSafari = &PrivacyScanService::scanSafari;
    if (!s.scanChrome) s.scanChrome = &PrivacyScanService::scanChrome;
    if (!s.scanFirefox) s.scanFirefox = &PrivacyScanService::scanFirefox;
    if (!s.scanRecentItem) s.scanRecentItem = &PrivacyScanService::scanRecentItem;
    if (!s.scanApplicationPermission)
        s.scanApplicationPermission = &PrivacyScanService::scanApplicationPermission;
    return s;
}

void PrivacyScanService::scanPrivacy(const std::shared_ptr<FeatureInformation>& featureInfo,
                                     ProgressCallback progress, PercentCallback showPercent,
                                     SingleDoneCallback singleDone, FeatureDoneCallback done,
                                     const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // Without a feature or a runner nothing starts, and done is not called.
    if (!featureInfo || !dispatch) return;
    if (scanStatusIs(featureInfo->finderID(), ScanState::start)) return;
    // Has to precede the launch: a quick scan could otherwise write end first and have it
    // overwritten by start, which would block later scans.
    setScanStatus(featureInfo->finderID(), ScanState::start);
    scanProPrivacy(featureInfo, std::move(progress), std::move(showPercent), std::move(singleDone),
                   std::move(done), dispatch);
}

void PrivacyScanService::scanProPrivacy(
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback /*progress*/,
    PercentCallback showPercent, SingleDoneCallback /*singleDone*/, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    // Tested again because this entry is public and can be called without scanPrivacy.
    if (!featureInfo || !dispatch) return;
    LogService::shard().log(LogService::LogLevel::Info, "PrivacyScanService Start");
    // Drops the previous scan's categories; the list then stays empty until the fifth step fills
    // it.
    featureInfo->categoryInfo.clear();
    const Sources source = sources();

    auto run = std::make_shared<PrivacyScanRun>();
    run->featureInfo = featureInfo;
    run->done = std::move(done);
    run->dispatch = dispatch;
    run->safari =
        makeCategory(featureInfo, "Safari", bundleImage("Safari"), PrivacyStatusInfo::Safari);

    // Runs on the caller's thread before anything is queued, because the name decides whether a
    // Chrome category exists and is passed on to scanChrome.
    run->profileName = source.getChromeProfile();
    LogService::shard().log(LogService::LogLevel::Info, "Privacy Info:" + run->profileName);
    const std::string support = "/Users/" + platform::NSUserName() + "/Library/Application Support";
    auto fileManager = tessaly::fileManager();
    if (fileManager->fileExists(support + "/Google/Chrome/" + run->profileName))
        run->chrome =
            makeCategory(featureInfo, "Chrome", bundleImage("Chrome"), PrivacyStatusInfo::Chrome);
    if (fileManager->fileExists(support + "/Firefox/profiles"))
        run->firefox = makeCategory(featureInfo, "Firefox", bundleImage("Firefox"),
                                    PrivacyStatusInfo::Firefox);
    run->recentItem =
        makeCategory(featureInfo, "Recent Item", platform::Image(), PrivacyStatusInfo::RecentItem);
    run->applicationPermissions =
        makeCategory(featureInfo, "Application Permissions", platform::Image(),
                     PrivacyStatusInfo::ApplicationsPermissions);

    run->finishedTasks = 0;
    run->percent = PercentService::make(std::move(showPercent), 5);
    run->percent->startTime();

    // All fields of the run are set by now; the blocks may run at once and in parallel, and they
    // read these fields without a lock.
    auto global = platform::DispatchQueue::global(platform::QoSClass::Default);
    global.async([run, scan = source.scanSafari] { scan(run->safari, run->finishStep()); });
    global.async([run, scan = source.scanRecentItem] { scan(run->recentItem, run->finishStep()); });
    global.async([run, scan = source.scanApplicationPermission] {
        const platform::OperatingSystemVersion version = platform::operatingSystemVersion();
        // On 10.14, point releases included, the permission scan is skipped and counted directly.
        // Its category is not null, so it is still published, with no rows from this scan.
        if (version.majorVersion == 10 && version.minorVersion == 14)
            run->featureDone();
        else
            scan(run->applicationPermissions, run->finishStep());
    });
    global.async([run, scan = source.scanChrome] {
        // An absent browser still has to report, or the fifth step would not come and done would
        // not be called.
        if (!run->chrome)
            run->featureDone();
        else
            scan(run->chrome, run->profileName, run->finishStep());
    });
    global.async([run, scan = source.scanFirefox] {
        if (!run->firefox)
            run->featureDone();
        else
            scan(run->firefox, run->finishStep());
    });
}

// Each source's scan is in a file of its own (Safari, Chrome, Firefox, recent items,
// permissions).

}  // namespace tessaly
