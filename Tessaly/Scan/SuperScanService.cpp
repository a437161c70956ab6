/*
 * Holds the process-wide values that scanners share, and the conversion from file URLs to plain
 * path text. The status functions forward to ScanStatusTable, while the fallback values and the
 * progress service sit in one lazily built struct behind a mutex. Record-making code reads the
 * fallbacks when an item lacks a title, icon or size. A stop takes the progress service out of the
 * struct, stops it, then writes suspend to the table, which running walks and size measures poll
 * to end early.
 */
#include "Tessaly/Scan/SuperScanService.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/ScanStatusTable.h"

namespace tessaly {
namespace {

// Each value is created on first use; every access takes the one lock for a single step.
struct Shared {
    std::mutex m;  // guards the defaults below
    // Empty until the first read or set; an image set beforehand means the named one is not
    // loaded.
    std::optional<platform::Image> defaultImage;
    std::string defaultTitle;
    platform::Int defaultSize = 0;
    platform::Int defaultSearchKeySize = 0;
    platform::URL defaultURL = platform::URL::fileURLWithPath("");
    std::optional<platform::URL> supportFolder;
    // Null until a service is set, and null again once stopScan has taken it.
    std::shared_ptr<PercentService> percentService;
};

// The static is initialised once even when threads race here. Since no destructor runs at exit,
// queue tasks still running then can go on using it.
Shared& shared() {
    static Shared* s = new Shared();  // lives until the process ends
    return *s;
}

}  // namespace

// The bounds are written out by hand: 2 converts, while -1 and 3 give nullopt. A state added to
// the enum needs them widened.
std::optional<SuperScanService::ScanState> SuperScanService::ScanStateFromRawValue(Int raw) {
    if (raw >= 0 && raw <= 2) return static_cast<ScanState>(raw);
    return std::nullopt;
}

// The map is returned by value, so changing it leaves the table as it was.
std::map<platform::Int, platform::Int> SuperScanService::scanStatus() {
    return ScanStatusTable::all();
}
void SuperScanService::setScanStatus(std::map<Int, Int> table) {
    ScanStatusTable::setAll(std::move(table));
}
std::optional<platform::Int> SuperScanService::scanStatus(Int finderID) {
    return ScanStatusTable::entry(finderID);
}
void SuperScanService::setScanStatus(Int finderID, Int state) {
    ScanStatusTable::set(finderID, state);
}
bool SuperScanService::startScanUnlessStarted(Int finderID) {
    return ScanStatusTable::startUnlessStarted(finderID);
}
bool SuperScanService::scanStatusIs(Int finderID, ScanState state) {
    return ScanStatusTable::is(finderID, state);
}

platform::Image SuperScanService::defaultImage() {
    {
        std::lock_guard<std::mutex> lock(shared().m);
        if (shared().defaultImage) return *shared().defaultImage;
    }
    // Loaded with the lock released, so other readers of the shared values don't wait for it. A
    // missing image falls back to an empty one, which is then kept and not looked up again.
    platform::Image image = platform::Image::named("App_Cache").value_or(platform::Image());
    std::lock_guard<std::mutex> lock(shared().m);
    // Checked again because another thread may have loaded or set an image meanwhile; the one
    // already stored wins.
    if (!shared().defaultImage) shared().defaultImage = image;
    return *shared().defaultImage;
}
void SuperScanService::setDefaultImage(const platform::Image& image) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().defaultImage = image;
}

std::string SuperScanService::defaultTitle() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().defaultTitle;
}
void SuperScanService::setDefaultTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().defaultTitle = title;
}
// Stands in for the size of an item whose file-size value can't be read; 0 unless set.
platform::Int SuperScanService::defaultSize() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().defaultSize;
}
void SuperScanService::setDefaultSize(Int size) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().defaultSize = size;
}
platform::Int SuperScanService::defaultSearchKeySize() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().defaultSearchKeySize;
}
void SuperScanService::setDefaultSearchKeySize(Int size) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().defaultSearchKeySize = size;
}
platform::URL SuperScanService::defaultURL() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().defaultURL;
}
void SuperScanService::setDefaultURL(const platform::URL& url) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().defaultURL = url;
}
platform::URL SuperScanService::supportFolder() {
    {
        std::lock_guard<std::mutex> lock(shared().m);
        if (shared().supportFolder) return *shared().supportFolder;
    }
    // Same pattern as defaultImage: built unlocked, then stored only if still empty. The documents
    // directory is thus fixed at first use until setSupportFolder replaces it.
    auto url = platform::URL::fileURLWithPath(platform::documentsDirectory(), true);
    std::lock_guard<std::mutex> lock(shared().m);
    if (!shared().supportFolder) shared().supportFolder = url;
    return *shared().supportFolder;
}
void SuperScanService::setSupportFolder(const platform::URL& url) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().supportFolder = url;
}
std::shared_ptr<PercentService> SuperScanService::percentService() {
    std::lock_guard<std::mutex> lock(shared().m);
    return shared().percentService;
}
// The service being replaced is not stopped here; only stopScan calls stopTime.
void SuperScanService::setPercentService(std::shared_ptr<PercentService> service) {
    std::lock_guard<std::mutex> lock(shared().m);
    shared().percentService = std::move(service);
}

// Returns without waiting for running walks, which notice the suspend at their next look at the
// table.
void SuperScanService::stopScan(const std::shared_ptr<FeatureInformation>& featureInfo) {
    if (!featureInfo) return;
    Int id = featureInfo->finderID();
    LogService::shard().log(LogService::LogLevel::Info,
                            "Stop Scan FeatureInfo:" + std::to_string(id));
    // A repeated stop ends here, so it can't take away a progress service set since by another
    // scan.
    if (scanStatusIs(id, ScanState::suspend)) return;
    std::shared_ptr<PercentService> service;
    {
        std::lock_guard<std::mutex> lock(shared().m);
        // Taken out under the lock, so of two stops at once only one gets the service and stops
        // it.
        service = std::move(shared().percentService);
        shared().percentService.reset();
    }
    // Called after the lock is released: the mutex is not recursive, so a stopTime that used the
    // shared accessors would otherwise block on its own thread.
    if (service) service->stopTime();
    setScanStatus(id, ScanState::suspend);
    // FileHashUnit is handed a scan state of its own, so for this id the suspend goes there as
    // well.
    if (id == 7) FileHashUnit::shard().setScanState(rawValue(ScanState::suspend));
}

namespace {

// True when two hex digits follow each '%'. In "a%20b" the '%' at 1 passes and the search resumes
// at 4; "50%" fails, and text without '%' passes.
bool escapesWellFormed(std::string_view text) {
    for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
        // The length test comes first, so the two reads stay in bounds. The casts matter because
        // isxdigit is undefined for negative char values.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
    }
    return true;
}

}  // namespace

std::string SuperScanService::handleStringToString(const std::string& url) {
    // Walks turn every taken item's URL into text. A file URL with no other "file://" in it
    // and well-formed escapes decodes in one step to what the replacements below give.
    constexpr std::string_view kScheme = "file://";
    const std::string_view text(url);
    if (text.starts_with(kScheme) && text.find(kScheme, kScheme.size()) == std::string_view::npos &&
        escapesWellFormed(text.substr(kScheme.size())))
        return platform::percentDecode(text.substr(kScheme.size())).value_or("");
    std::string s = platform::text::replaceAll(url, "file://", "");
    // Done before decoding, which matters for malformed text: "%%20" becomes "% " before
    // percentDecode sees it.
    s = platform::text::replaceAll(s, "%20", " ");
    return platform::percentDecode(s).value_or("");
}

std::string SuperScanService::handleURLToString(const platform::URL& url) {
    return handleStringToString(std::string(url.absoluteString()));
}

}  // namespace tessaly
