#pragma once
// The privacy scan: what the browsers, the recent-item lists and the permission databases keep
// about the user, one privacy category per source. Five per-source scans run in parallel, each
// on its own category; their completions are counted on the caller's runner and the feature is
// reported once, after the fifth, with its categories in a fixed order.
//
// The scan never reads the suspend state: stopScan does not shorten it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly {

class PrivacyScanService : public SuperScanService {
  public:
    using SuperScanService::rawValue;

    PrivacyScanService() = default;

    // A privacy source, the key of PrivacyDescDict. Case identity only.
    enum class PrivacyStatusInfo { Safari, Chrome, Firefox, RecentItem, ApplicationsPermissions };

    // The kind of a browser trace, kept in a kind item's attachInformation. Case identity only.
    enum class BrowserOperationStatus {
        Visit,
        Download,
        DownloadFile,
        LastTab,
        AutoValue,
        LocalStorage,
        Cookies,
        Search,
        LoginHistory,
    };

    // The permission services of the system's privacy database, named as its `service` column
    // stores them, in declaration order.
    enum class AppPermissionsName {
        kTCCServiceAll,
        kTCCServiceAddressBook,
        kTCCServiceContactsLimited,
        kTCCServiceContactsFull,
        kTCCServiceCalendar,
        kTCCServiceReminders,
        kTCCServiceTwitter,
        kTCCServiceFacebook,
        kTCCServiceSinaWeibo,
        kTCCServiceLiverpool,
        kTCCServiceUbiquity,
        kTCCServiceTencentWeibo,
        kTCCServiceShareKit,
        kTCCServicePhotos,
        kTCCServicePhotosAdd,
        kTCCServiceMicrophone,
        kTCCServiceCamera,
        kTCCServiceWillow,
        kTCCServiceMediaLibrary,
        kTCCServiceSiri,
        kTCCServiceMotion,
        kTCCServiceSpeechRecognition,
        kTCCServiceAppleEvents,
        kTCCServiceLinkedIn,
        kTCCServiceAccessibility,
        kTCCServicePostEvent,
        kTCCServiceListenEvent,
        kTCCServiceLocation,
        kTCCServiceSystemPolicyAllFiles,
        kTCCServiceSystemPolicySysAdminFiles,
        kTCCServiceSystemPolicyDeveloperFiles,
        kTCCServiceSystemPolicyRemovableVolumes,
        kTCCServiceSystemPolicyNetworkVolumes,
        kTCCServiceSystemPolicyDesktopFolder,
        kTCCServiceSystemPolicyDownloadsFolder,
        kTCCServiceSystemPolicyDocumentsFolder,
        kTCCServiceScreenCapture,
        kTCCServiceDeveloperTool,
        kTCCServiceFileProviderPresence,
        kTCCServiceFileProviderDomain,
    };
    static constexpr int AppPermissionsNameCount = 40;
    // init(rawValue:): the case whose name is exactly the text (case-sensitive), else nullopt.
    static std::optional<AppPermissionsName> AppPermissionsNameFromRawValue(std::string_view raw);
    static std::string rawValue(AppPermissionsName name);
    // The name without "kTCCService" for the services the system offers to show and reset;
    // "" for every other.
    static std::string getCateogoryName(AppPermissionsName name);

    // The category descriptions, filled by the application before it scans; the library only
    // reads them. A missing entry describes its category as "".
    static std::map<PrivacyStatusInfo, std::string> PrivacyDescDict();
    static void setPrivacyDescDict(std::map<PrivacyStatusInfo, std::string> dict);
    static std::optional<std::string> PrivacyDescDict(PrivacyStatusInfo key);
    static void setPrivacyDescDict(PrivacyStatusInfo key, std::string description);

    // The guarded entry: does nothing while the feature's scan reads start, else marks it start
    // and runs scanProPrivacy. Returns at once; done(featureInfo, 0) comes on dispatch's thread
    // once all five sources have finished. progress and singleDone are never called.
    static void scanPrivacy(const std::shared_ptr<FeatureInformation>& featureInfo,
                            ProgressCallback progress, PercentCallback showPercent,
                            SingleDoneCallback singleDone, FeatureDoneCallback done,
                            const std::shared_ptr<platform::SerialGCDService>& dispatch);
    // The scan without the start test; it never sets the start state.
    static void scanProPrivacy(const std::shared_ptr<FeatureInformation>& featureInfo,
                               ProgressCallback progress, PercentCallback showPercent,
                               SingleDoneCallback singleDone, FeatureDoneCallback done,
                               const std::shared_ptr<platform::SerialGCDService>& dispatch);

    // --- the per-source scans ---
    // Each fills its category's childrens and calls finish exactly once on every path, possibly
    // after it has returned and from another thread.
    using Finish = std::function<void()>;
    using CategoryPtr = std::shared_ptr<CategoryInformation>;

    static std::string getChromeProfile();
    static void scanSafari(const CategoryPtr& safariCategory, Finish finish);
    static void scanChrome(const CategoryPtr& chromCategory, const std::string& profileName,
                           Finish finish);
    static void scanFirefox(const CategoryPtr& firefoxCategory, Finish finish);
    static void scanRecentItem(const CategoryPtr& recentItemCategory, Finish finish);
    static void scanApplicationPermission(const CategoryPtr& applicationPermissionsCategory,
                                          Finish finish);

    // The operations the scan entry calls, so that tests can put substitutes in their place.
    // An empty member stands for the operation above of that name.
    struct Sources {
        std::function<std::string()> getChromeProfile;
        std::function<void(const CategoryPtr&, Finish)> scanSafari;
        std::function<void(const CategoryPtr&, const std::string&, Finish)> scanChrome;
        std::function<void(const CategoryPtr&, Finish)> scanFirefox;
        std::function<void(const CategoryPtr&, Finish)> scanRecentItem;
        std::function<void(const CategoryPtr&, Finish)> scanApplicationPermission;
    };
    static void setSources(Sources sources);
    static Sources sources();  // with every empty member filled in
};

}  // namespace tessaly
