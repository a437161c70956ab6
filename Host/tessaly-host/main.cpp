// tessaly-host: the desktop-application stand-in. It sets up the process as the application
// would (file-system root, login name, main bundle) and drives the library.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CleanCommand.h"
#include "HelperCommand.h"
#include "Options.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserIdentity.h"
#include "RecordJson.h"
#include "ShredCommand.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "Tessaly/Scan/MasterScan/SystemScanService.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "Tessaly/Scan/MasterScan/iTunesScanService.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/SuperScanService.h"

namespace {

const char* kUsage =
    "usage: tessaly-host [--root DIR] [--user NAME] [--bundle APP] [--catalogue FILE] COMMAND\n"
    "  modules [FILE]        print the module catalogue as JSON\n"
    "  scan SCANNER --feature N [--path P] [--stop-after SECONDS] [--summary]\n"
    "                        run one scanner (trash, mail, photos, system, backups,\n"
    "                        disk-usage, large-old, privacy) on the feature whose finderID is N "
    "and\n"
    "                        print what it reported as JSON (or, with --summary, a short\n"
    "                        readable summary); disk-usage measures the folder P\n";

int fail(const std::string& message) {
    std::cerr << "tessaly-host: " << message << "\n";
    return 2;
}

std::string absoluteHostPath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
}

// A path given on the command line is a host path. Inside the root it becomes the logical path
// under it; outside, its folder is read as it is (the application's own files).
std::string logicalFromCommandLine(const std::string& hostPath, bool isFolder) {
    std::string abs = absoluteHostPath(hostPath);
    if (auto logical = platform::toLogicalPath(abs);
        logical && platform::hasFileSystemRoot() && abs.rfind(platform::fileSystemRoot(), 0) == 0)
        return *logical;
    if (platform::hasFileSystemRoot()) {
        std::string folder = isFolder ? abs : abs.substr(0, abs.rfind('/'));
        platform::addPassthroughFolder(folder.empty() ? "/" : folder);
    }
    return abs;
}

// Loads the catalogue from FILE (a host path) or the bundle's Feature.plist. On failure the
// one-line reason is in *error.
std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>> loadCatalogue(
    const std::string& hostFile, std::string* error) {
    std::string file;
    if (!hostFile.empty()) {
        struct stat st;
        if (::stat(hostFile.c_str(), &st) != 0) {
            *error = "cannot read module catalogue " + hostFile;
            return std::nullopt;
        }
        file = logicalFromCommandLine(hostFile, false);
    } else {
        file = tessaly::ModuleInformation::defaultModuleFile();
        if (file.empty()) {
            *error = "the application bundle has no Feature.plist";
            return std::nullopt;
        }
    }
    platform::Error readError;
    auto root = platform::readPlistFile(file, &readError);
    if (!root) {
        *error = "cannot read module catalogue " + file + ": " + readError.localizedDescription;
        return std::nullopt;
    }
    if (!root->isDict()) {
        *error = "module catalogue " + file + " is not a dictionary";
        return std::nullopt;
    }
    return tessaly::ModuleInformation::getModule(file);
}

int commandModules(const std::vector<std::string>& args, const std::string& catalogue) {
    std::string error;
    auto modules = loadCatalogue(args.empty() ? catalogue : args[0], &error);
    if (!modules) return fail(error);
    std::cout << host::toJson(*modules).dump(2) << "\n";
    return 0;
}

// A one-line progress bar with the current path, redrawn on standard error.
class ProgressBar {
  public:
    ProgressBar() : enabled_(::isatty(2) == 1) {}

    void setFraction(float f) {
        fraction_ = f;
        draw(true);
    }
    void setPath(const std::string& path) {
        path_ = path;
        draw(false);
    }
    void clear() {
        if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

  private:
    void draw(bool force) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(50)) return;
        last_ = now;
        int columns = 80;
        struct winsize ws;
        if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
        const int width = 30;
        float f = std::isfinite(fraction_) ? std::min(std::max(fraction_, 0.0f), 1.0f) : 0.0f;
        int filled = static_cast<int>(f * width);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), ' ');
        char head[64];
        std::snprintf(head, sizeof head, "[%s] %3d%% ", bar.c_str(), static_cast<int>(f * 100));
        std::string line = head;
        int room = columns - static_cast<int>(line.size()) - 1;
        std::string path = path_;
        if (room < 4) {
            path.clear();
        } else if (static_cast<int>(path.size()) > room) {
            path = "..." + path.substr(path.size() - static_cast<size_t>(room - 3));
        }
        std::fprintf(stderr, "\r%s%s\033[K", line.c_str(), path.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    bool enabled_;
    bool drawn_ = false;
    float fraction_ = 0;
    std::string path_;
    std::chrono::steady_clock::time_point last_{};
};

std::string bytes(tessaly::Int64 n) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s (%lld bytes)", v, units[u],
                      static_cast<long long>(n));
    return buf;
}

struct ScanOutcome {
    bool done = false;
    host::Json doneJson;
    host::Json singleDone = host::Json::array();
    host::Json percent = host::Json::array();
    std::optional<tessaly::JunkResults> junk;
    std::optional<tessaly::Int64> total;
};

void printSummary(const std::string& scanner, const tessaly::FeatureInformation& feature,
                  const ScanOutcome& out) {
    std::cout << feature.title << " (" << scanner << ", feature " << feature.finderID() << ")\n";
    tessaly::Int64 total = 0;
    size_t entries = 0;
    for (size_t i = 0; i < feature.categoryInfo.size(); ++i) {
        const auto& category = feature.categoryInfo[i];
        std::vector<std::shared_ptr<tessaly::FileInformation>> list = category->childrens;
        tessaly::Int64 size = category->size;
        std::string counts;
        if (out.junk) {
            auto it = out.junk->find(static_cast<tessaly::Int>(i));
            list.clear();
            size = 0;
            if (it != out.junk->end()) {
                list = it->second.first;
                const auto& info = *it->second.second;
                size = info.fileSize + info.folderSize;
                counts = ", " + std::to_string(info.fileNumber) + " files and " +
                         std::to_string(info.folderNumber) + " folders taken";
            }
        }
        total += size;
        entries += list.size();
        std::cout << "  [" << i << "] " << category->title << ": " << list.size() << " entries, "
                  << bytes(size) << counts << "\n";
    }
    if (out.total) total = *out.total;
    std::cout << "  total: " << entries << " entries, " << bytes(total) << "\n";
}

// The system-junk and disk-usage scans call back on worker threads; the host takes every
// callback on its main thread. Progress paths from workers only feed the bar, so at most one
// in 50 ms is passed on.
template <class F>
F onMainThread(F f) {
    return [f](auto... a) {
        if (platform::isMainThread()) return f(a...);
        platform::DispatchQueue::main().async(
            [f, args = std::make_tuple(a...)] { std::apply(f, args); });
    };
}

tessaly::ProgressCallback throttledOnMainThread(tessaly::ProgressCallback f) {
    auto last = std::make_shared<std::atomic<long long>>(0);
    return [f, last](const std::string& path, tessaly::Int64 size) {
        if (platform::isMainThread()) return f(path, size);
        long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        long long before = last->load();
        if (now - before < 50 || !last->compare_exchange_strong(before, now)) return;
        platform::DispatchQueue::main().async([f, path, size] { f(path, size); });
    };
}

// The category descriptions the application shows; the scan reads them.
void setPrivacyDescriptions() {
    using Info = tessaly::PrivacyScanService::PrivacyStatusInfo;
    tessaly::PrivacyScanService::setPrivacyDescDict(
        {{Info::Safari, "Visits, downloads, tabs, form values, site data and cookies of Safari"},
         {Info::Chrome, "Visits, downloads, searches, logins, form values and cookies of Chrome"},
         {Info::Firefox, "Visits, downloads, searches, logins, form values and cookies of Firefox"},
         {Info::RecentItem, "Recently opened documents, folders and servers"},
         {Info::ApplicationsPermissions, "What applications were allowed to use"}});
}

size_t treeEntries(const tessaly::FileInformation& e) {
    size_t n = 1;
    for (const auto& c : e.childrens) n += treeEntries(*c);
    return n;
}

int commandScan(const std::vector<std::string>& args, const std::string& catalogue) {
    const char* scanners = "trash, mail, photos, system, backups, disk-usage, large-old or privacy";
    if (args.empty()) return fail(std::string("scan needs a scanner: ") + scanners);
    const std::string scanner = args[0];
    if (scanner != "trash" && scanner != "mail" && scanner != "photos" && scanner != "system" &&
        scanner != "backups" && scanner != "disk-usage" && scanner != "large-old" &&
        scanner != "privacy")
        return fail("unknown scanner " + scanner + " (" + scanners + ")");
    std::optional<std::string> scanPath;
    std::optional<tessaly::Int> featureID;
    std::optional<double> stopAfter;
    bool summary = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--feature") {
            featureID = host::parseInteger(next());
            if (!featureID) return fail("--feature needs a number");
        } else if (a == "--stop-after") {
            stopAfter = host::parseSeconds(next());
            if (!stopAfter) return fail("--stop-after needs seconds");
        } else if (a == "--path") {
            scanPath = next();
            if (!scanPath || scanPath->empty()) return fail("--path needs a folder");
        } else if (a == "--summary") {
            summary = true;
        } else {
            return fail("unknown scan option " + a);
        }
    }
    if (!featureID) return fail("scan needs --feature N");
    if (scanner == "disk-usage" && !scanPath) return fail("disk-usage needs --path P");

    std::string error;
    auto modules = loadCatalogue(catalogue, &error);
    if (!modules) return fail(error);
    auto feature = host::featureWithID(*modules, *featureID);
    if (!feature) return fail("the catalogue has no feature " + std::to_string(*featureID));

    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    auto dispatch = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    ScanOutcome out;
    ProgressBar bar;

    tessaly::ProgressCallback progress = [&bar](const std::string& path, tessaly::Int64) {
        bar.setPath(path);
    };
    tessaly::PercentCallback showPercent = [&out, &bar](float f) {
        out.percent.push_back(f);
        bar.setFraction(f);
    };
    tessaly::SingleDoneCallback singleDone = [&out](tessaly::Int index, tessaly::Int64 size) {
        out.singleDone.push_back({{"index", index}, {"size", size}});
    };
    tessaly::JunkDoneCallback junkDone = [&out](const tessaly::JunkResults& results) {
        out.junk = results;
        out.done = true;
    };
    tessaly::FeatureDoneCallback featureDone =
        [&out](const std::shared_ptr<tessaly::FeatureInformation>&, tessaly::Int64 size) {
            out.doneJson = size;
            out.total = size;
            out.done = true;
        };

    if (scanner == "system" || scanner == "disk-usage") {
        progress = throttledOnMainThread(progress);
        showPercent = onMainThread(showPercent);
        singleDone = onMainThread(singleDone);
        junkDone = onMainThread(junkDone);
        featureDone = onMainThread(featureDone);
    }
    // The privacy scan reports done on dispatch's thread.
    if (scanner == "privacy") featureDone = onMainThread(featureDone);

    std::shared_ptr<platform::Timer> stopTimer;
    if (stopAfter) {
        stopTimer = platform::Timer::scheduledOnce(
            *stopAfter, [feature, scanner, featureDone](platform::Timer&) {
                if (scanner == "disk-usage")
                    tessaly::DiskAnalysisService::stopDsikAnalysis(feature, featureDone);
                else
                    tessaly::SuperScanService::stopScan(feature);
            });
    }
    if (scanner == "trash") {
        tessaly::TrashBinScanService::scanTrashBin(feature, progress, showPercent, singleDone,
                                                   featureDone, "", dispatch);
    } else if (scanner == "mail") {
        tessaly::EmailScanService::scanEmailJunk(feature, progress, showPercent, singleDone,
                                                 junkDone, dispatch);
    } else if (scanner == "system") {
        tessaly::SystemScanService::scanSystemJunk(feature, progress, showPercent, singleDone,
                                                   junkDone, dispatch);
    } else if (scanner == "backups") {
        tessaly::iTunesScanService::scaniTunesJunk(feature, progress, showPercent, singleDone,
                                                   junkDone, dispatch);
    } else if (scanner == "disk-usage") {
        platform::URL folder =
            platform::URL::fileURLWithPath(logicalFromCommandLine(*scanPath, true), true);
        tessaly::DiskAnalysisService::scanDiskAnalysisService(
            feature, folder, progress, showPercent, singleDone, featureDone, dispatch);
    } else if (scanner == "privacy") {
        setPrivacyDescriptions();
        tessaly::PrivacyScanService::scanPrivacy(feature, progress, showPercent, singleDone,
                                                 featureDone, dispatch);
    } else if (scanner == "large-old") {
        tessaly::LargeAndOldFileService::scanLargeAndOldFile(feature, progress, showPercent,
                                                             singleDone, featureDone, dispatch);
    } else {
        tessaly::PhotoScanService::scaniPhotoJunk(feature, progress, showPercent, singleDone,
                                                  junkDone, dispatch);
    }
    loop.runUntil([&out] { return out.done; }, 365.0 * 24 * 3600);
    // The last progress tick follows the last step within a tick; the JSON lists it too.
    if (!summary)
        loop.runUntil([&out] { return !out.percent.empty() && out.percent.back() == 1.0; }, 1.0);
    if (stopTimer) stopTimer->invalidate();
    bar.clear();

    if (summary) {
        printSummary(scanner, *feature, out);
        if (scanner == "disk-usage" && !feature->categoryInfo.empty())
            std::cout << "  tree: " << treeEntries(*feature->categoryInfo.back()->childrens.at(0))
                      << " entries\n";
        // The buckets of the "All" category.
        if (scanner == "large-old" && !feature->categoryInfo.empty() &&
            feature->categoryInfo[0]->childrenCateogry)
            for (const auto& bucket : *feature->categoryInfo[0]->childrenCateogry)
                std::cout << "      " << bucket->title << ": " << bucket->childrens.size()
                          << " entries, " << bytes(bucket->size) << "\n";
        // The group items of each privacy category.
        if (scanner == "privacy")
            for (const auto& category : feature->categoryInfo)
                for (const auto& group : category->childrens)
                    std::cout << "      " << category->title << " / " << group->title << ": "
                              << group->childrens.size() << " rows\n";
    } else {
        if (out.junk) {
            host::Json done = host::Json::object();
            for (const auto& [index, result] : *out.junk) {
                host::Json entries = host::Json::array();
                for (const auto& e : result.first) entries.push_back(host::toJson(*e));
                done[std::to_string(index)] = {{"entries", std::move(entries)},
                                               {"totals", host::toJson(*result.second)}};
            }
            out.doneJson = std::move(done);
        }
        host::Json j;
        j["feature"] = host::toJson(*feature);
        j["done"] = out.doneJson;
        j["singleDone"] = out.singleDone;
        j["percent"] = out.percent;
        std::cout << j.dump(2) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, user, catalogue, bundle = TESSALY_SAMPLE_BUNDLE;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == "--root") {
            if (!value(root)) return fail("--root needs a folder");
        } else if (a == "--user") {
            if (!value(user)) return fail("--user needs a name");
        } else if (a == "--bundle") {
            if (!value(bundle)) return fail("--bundle needs a path");
        } else if (a == "--catalogue") {
            if (!value(catalogue)) return fail("--catalogue needs a file");
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage << host::kCleanUsage << host::kHelperUsage << host::kShredUsage;
            return 0;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        std::cerr << kUsage << host::kCleanUsage << host::kHelperUsage << host::kShredUsage;
        return 2;
    }
    if (!root.empty() && !platform::setFileSystemRoot(root)) return fail("no such folder: " + root);
    if (!user.empty()) platform::setUserName(user);
    platform::Bundle::setMain(logicalFromCommandLine(bundle, true));

    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "modules") return commandModules(rest, catalogue);
    if (command == "scan") return commandScan(rest, catalogue);
    if (command == "helper") return host::commandHelper(rest);
    if (command == "shred") return host::commandShred(rest);
    if (command == "clean")
        return host::commandClean(
            rest, [&catalogue](std::string* error) { return loadCatalogue(catalogue, error); },
            [](const std::string& path) { return logicalFromCommandLine(path, true); });
    std::cerr << kUsage << host::kCleanUsage << host::kHelperUsage << host::kShredUsage;
    return fail("unknown command " + command);
}
