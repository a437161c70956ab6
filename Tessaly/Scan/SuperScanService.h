#pragma once
// The base of every scanner and the holder of the state all scans share: the scan-status table,
// the progress service of the scan that started last, the file manager and the fallback values
// of result entries. Each single read or write of the shared values is safe from any thread;
// nothing holds them across steps.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Image.h"
#include "Platform/Foundation/Types.h"
#include "Platform/Foundation/URL.h"

namespace platform {
class FileManager;
}

namespace tessaly {

class FeatureInformation;
class PercentService;

class SuperScanService {
public:
    using Int = platform::Int;

    enum class ScanState : Int { start = 0, end = 1, suspend = 2 };
    static std::optional<ScanState> ScanStateFromRawValue(Int raw);
    static constexpr Int rawValue(ScanState s) { return static_cast<Int>(s); }

    SuperScanService() = default;
    virtual ~SuperScanService() = default;

    // The scan-status table: feature finderID -> ScanState raw value.
    static std::map<Int, Int> scanStatus();
    static void setScanStatus(std::map<Int, Int> table);
    static std::optional<Int> scanStatus(Int finderID);  // one entry; nullopt when missing
    static void setScanStatus(Int finderID, Int state);
    static void setScanStatus(Int finderID, ScanState state) { setScanStatus(finderID, rawValue(state)); }
    // True when the entry is present and holds that state (a missing entry is neither).
    static bool scanStatusIs(Int finderID, ScanState state);

    static std::shared_ptr<platform::FileManager> fileManager();
    static void setFileManager(std::shared_ptr<platform::FileManager> fm);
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
};

}  // namespace tessaly
