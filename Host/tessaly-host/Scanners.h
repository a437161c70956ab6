#pragma once
// The host's table of scanners: one row per scanner, read by `scan` and `clean` alike. A new
// scanner is a new row in Scanners.cpp.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/URL.h"
#include "RecordJson.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/ToolKits/MaintenanceService.h"

namespace tessaly {
class CategoryInformation;
class FeatureInformation;
class HelperCleanService;
class ModuleInformation;
}  // namespace tessaly

namespace host {

class ProgressBar;

using Feature = std::shared_ptr<tessaly::FeatureInformation>;
using Categories = std::vector<std::shared_ptr<tessaly::CategoryInformation>>;
using Modules = std::vector<std::shared_ptr<tessaly::ModuleInformation>>;

// Everything a scan entry point is handed. The callbacks run on the main thread.
struct ScanStart {
    Feature feature;
    platform::URL folder;  // the (first) folder of --path; empty for scanners that take none
    std::vector<platform::URL> folders;  // every folder of --path
    tessaly::ProgressCallback progress;
    tessaly::PercentCallback showPercent;
    tessaly::SingleDoneCallback singleDone;
    tessaly::JunkDoneCallback junkDone;
    tessaly::FeatureDoneCallback featureDone;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    tessaly::Int threshold = 3;  // similar: the most fingerprint bits two near pictures differ by
};

// How the results of a scan are cleaned.
struct Cleaner {
    tessaly::CleanServiceType type;
    // The categories the entry point is given, from the feature after its scan (which had
    // `categoriesBefore` categories before it); nullopt with the reason in *error.
    std::function<std::optional<Categories>(const tessaly::FeatureInformation& feature,
                                            size_t categoriesBefore, std::string* error)>
        tree;
    // What the entry point would queue, for a dry run.
    std::function<void(const Categories& tree, tessaly::HelperCleanService& run)> select;
    std::function<void(const Categories& tree, tessaly::CleanServiceType type,
                       std::shared_ptr<tessaly::CleanServiceProtocol> receiver,
                       const Feature& feature)>
        clean;
    // Cleaned category by category through privacyCleaners() rather than CleanService: `clean
    // privacy` (PrivacyCleanCommand.cpp) takes the command over and the members above are unused.
    bool privacy = false;
    // Set for a cleaner outside the deletion service (then `select` and `clean` are unused):
    // runs the clean on the checked tree and calls `done` once, from any thread, with what it
    // reported; `preview` is what it would send, for a dry run.
    std::function<void(const Categories& tree, std::function<void(Json report)> done)> report =
        nullptr;
    std::function<std::vector<std::shared_ptr<tessaly::FileInformation>>(const Categories& tree)>
        preview = nullptr;
    // The entries are groups of copies: `--select all` leaves the first member of each group
    // unticked, the copy the clean keeps.
    bool keepsFirstOfGroup = false;
};

struct ScanOptions;
using ScanOptionsOf = ScanOptions;

struct Scanner {
    const char* name;
    bool needsFolder;             // takes the folder to scan as --path P
    bool severalFolders = false;  // takes --path more than once: the folders the user chose
    const char* about;            // one line for --help
    const char* featureType;      // the catalogue "type" of the features it scans
    std::function<Feature(const Modules& modules, tessaly::Int id)> feature;
    std::function<void(const ScanStart& start)> start;
    // Asks a running scan to stop; `featureDone` is the scan's own.
    std::function<void(const Feature& feature, const tessaly::FeatureDoneCallback& featureDone)>
        stop;
    // False for a scanner that runs to its end whatever `stop` asks.
    bool honoursStop = true;
    // How the bar moves besides what the scan reports: by the share of the --path folder's
    // first-level items walked, or, for a scan that reports no progress of its own, by the
    // items and bytes its walks yield.
    enum class Moves { asReported, byFolderShare, byWalks };
    Moves moves = Moves::asReported;
    Cleaner cleaner;
    // Lines of its own after the readable summary; may be null.
    std::function<void(const tessaly::FeatureInformation& feature, std::ostream& out)> summary;
    // Why the scan gave no result ("" when it did): the command says it on one line after its
    // output and exits 1; may be null.
    std::function<std::string(const tessaly::FeatureInformation& feature)> failure = nullptr;
    // Looks at what the scan found before it is shown (the folders it could not read); may be
    // null.
    std::function<void(const tessaly::FeatureInformation& feature)> mark = nullptr;
    // Options of its own that `scan` and `clean` take besides theirs: true when `option` is
    // one (its value read through next); a bad value ends the command through *status.
    std::function<bool(const std::string& option,
                       const std::function<std::optional<std::string>()>& next,
                       std::optional<int>* status)>
        option = nullptr;
    // The scan's settings of its own as options ("--min-size 512"), for a clean's lines; may be
    // null.
    std::function<std::string(const ScanOptionsOf& options)> settings = nullptr;
    // Set for a scanner with options of its own: `scan` (clean false) and `clean` hand it the
    // arguments after its name first; it gives the exit status, or nullopt to leave the command
    // to the generic reading.
    std::function<std::optional<int>(bool clean, const std::vector<std::string>& args,
                                     const std::string& catalogue)>
        command = nullptr;
};

// The cleaner of one privacy category: it removes what is ticked under the category, on the
// calling thread, and returns the outcome with the failed rows.
struct PrivacyCleaner {
    const char* category;  // the category's title
    const char* name;      // the cleaner's name, as the output shows it
    std::function<tessaly::PrivacyCleanService::CleanResult(
        const std::shared_ptr<tessaly::CategoryInformation>& category)>
        clean;
};
// One row per privacy category that has a cleaner.
const std::vector<PrivacyCleaner>& privacyCleaners();
const PrivacyCleaner* privacyCleanerFor(const std::string& categoryTitle);

const std::vector<Scanner>& scanners();
// The plug-in category descriptions the application passes to the maintenance scan.
std::map<tessaly::MaintenanceService::MaintenanceSting, std::string> pluginDescriptions();
const Scanner* scannerNamed(const std::string& name);
// A new "Login Item" category at the end of the feature, for the login-item listing to fill.
std::shared_ptr<tessaly::CategoryInformation> loginItemCategory(const Feature& feature);
// Why the login-item listing of the feature failed ("login items not listed: <why>"), "" when
// it did not.
std::string loginItemFailure(const tessaly::FeatureInformation& feature);
// "a, b or c": the names of the table, for messages.
std::string scannerNames();
// The feature `id` of the catalogue, when it is one this scanner scans; nullptr with the
// one-line reason in *error otherwise.
Feature scannerFeature(const Scanner& scanner, const Modules& modules, tessaly::Int id,
                       std::string* error);
// The table for --help: each scanner with its feature in `modules` and its line.
std::string scannerHelp(const Modules& modules);

// An entry's own size; a group or folder whose record carries none has what lies below it.
tessaly::Int64 entrySize(const tessaly::FileInformation& entry);

// What a scan reported, gathered on the main thread.
struct ScanReport {
    bool done = false;
    // Asked to stop before it had reported (by a scanner that honours a stop): what it
    // reported is what it found before the stop.
    bool stopped = false;
    std::optional<tessaly::Int64> total;  // the size of the feature's done
    std::optional<tessaly::JunkResults> junk;
    Json singleDone = Json::array();
    Json percent = Json::array();
};

struct ScanOptions {
    std::vector<platform::URL> folders;
    std::optional<double> stopAfter;  // seconds until the scan is asked to stop
    bool waitForLastTick = true;      // also wait for the tick that reports 1.0
    tessaly::Int threshold = 3;       // see ScanStart
};

// What a scan of `scanner` took: its folders and its own settings, as options.
std::string scanSettings(const Scanner& scanner, const ScanOptions& options);
// --threshold N (0 to 36), which scan and clean of the similar scanner take: nullopt when it was
// read into *threshold, else the exit status of the bad use.
std::optional<int> readThreshold(const std::function<std::optional<std::string>()>& next,
                                 std::optional<tessaly::Int>* threshold);
// nullopt when `threshold` is unset or the scanner takes one, else the bad use.
std::optional<int> thresholdTaken(const Scanner& scanner, const std::optional<tessaly::Int>& threshold);

// Runs the scanner on the main loop until it has reported.
ScanReport runScan(const Scanner& scanner, const Feature& feature, const ScanOptions& options,
                   ProgressBar& bar);

}  // namespace host
