// tessaly-host clean: runs a scan, checks entries as the application's check boxes would,
// runs the matching CleanService entry point and prints what cleanFinish reported.
#include "CleanCommand.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "Options.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "RecordJson.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/HelperCleanService.h"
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
#include "Tessaly/Scan/ScanCallbacks.h"

namespace host {

const char* const kCleanUsage =
    "  clean SCANNER --feature N [--path P] [--select all | --select-path P ...]\n"
    "        [--dry-run] [--pause-before-clean SECONDS]\n"
    "                        scan (trash, mail, photos, system, backups, disk-usage or\n"
    "                        large-old), check every entry or those at the logical paths P,\n"
    "                        clean them and print what the clean reported as JSON;\n"
    "                        --dry-run prints what would be removed and removes nothing\n";

namespace {

using tessaly::CategoryInformation;
using tessaly::CleanServiceType;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using Categories = std::vector<std::shared_ptr<CategoryInformation>>;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

int fail(const std::string& message) {
    std::cerr << "tessaly-host: " << message << "\n";
    return 2;
}

// A one-line fraction bar on standard error, drawn only on a terminal.
class FractionBar {
  public:
    FractionBar() : enabled_(::isatty(2) == 1) {}
    void set(const char* what, float f) {
        if (!enabled_) return;
        f = std::isfinite(f) ? std::min(std::max(f, 0.0f), 1.0f) : 0.0f;
        const int width = 30;
        int filled = static_cast<int>(f * width);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), ' ');
        std::fprintf(stderr, "\r%s [%s] %3d%%\033[K", what, bar.c_str(), static_cast<int>(f * 100));
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear() {
        if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

  private:
    bool enabled_;
    bool drawn_ = false;
};

enum class Scanner { trash, mail, photos, system, backups, diskUsage, largeOld };

const char* const kScanners = "trash, mail, photos, system, backups, disk-usage or large-old";

std::optional<Scanner> scannerNamed(const std::string& name) {
    static const std::pair<const char*, Scanner> names[] = {
        {"trash", Scanner::trash},       {"mail", Scanner::mail},
        {"photos", Scanner::photos},     {"system", Scanner::system},
        {"backups", Scanner::backups},   {"disk-usage", Scanner::diskUsage},
        {"large-old", Scanner::largeOld}};
    for (const auto& [n, s] : names)
        if (name == n) return s;
    return std::nullopt;
}

// Runs the scan on the main loop until it has reported; the results are then in the feature's
// categories, as the application keeps them. Some scanners report off the main thread, so
// every report is taken over on the main queue.
void runScan(Scanner scanner, const std::shared_ptr<tessaly::FeatureInformation>& feature,
             const platform::URL& folder, FractionBar& bar) {
    platform::RunLoop& loop = platform::RunLoop::main();
    auto dispatch = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    bool done = false;  // main thread only
    auto onMain = [](std::function<void()> block) {
        platform::DispatchQueue::main().async(std::move(block));
    };
    tessaly::ProgressCallback progress = [](const std::string&, Int64) {};
    tessaly::PercentCallback showPercent = [&bar, onMain](float f) {
        onMain([&bar, f] { bar.set("scan ", f); });
    };
    tessaly::SingleDoneCallback singleDone = [](Int, Int64) {};
    tessaly::FeatureDoneCallback featureDone =
        [&done, onMain](const std::shared_ptr<tessaly::FeatureInformation>&, Int64) {
            onMain([&done] { done = true; });
        };
    tessaly::JunkDoneCallback junkDone = [&done, feature,
                                          onMain](const tessaly::JunkResults& results) {
        onMain([&done, feature, results] {
            for (const auto& [index, result] : results) {
                if (index < 0 || static_cast<size_t>(index) >= feature->categoryInfo.size())
                    continue;
                const auto& category = feature->categoryInfo[static_cast<size_t>(index)];
                category->childrens = result.first;
                category->size =
                    result.second ? result.second->fileSize + result.second->folderSize : 0;
                for (const auto& e : category->childrens) e->setParentCategoryInfo(category);
            }
            done = true;
        });
    };
    using namespace tessaly;
    switch (scanner) {
        case Scanner::trash:
            TrashBinScanService::scanTrashBin(feature, progress, showPercent, singleDone,
                                              featureDone, "", dispatch);
            break;
        case Scanner::mail:
            EmailScanService::scanEmailJunk(feature, progress, showPercent, singleDone, junkDone,
                                            dispatch);
            break;
        case Scanner::photos:
            PhotoScanService::scaniPhotoJunk(feature, progress, showPercent, singleDone, junkDone,
                                             dispatch);
            break;
        case Scanner::system:
            SystemScanService::scanSystemJunk(feature, progress, showPercent, singleDone, junkDone,
                                              dispatch);
            break;
        case Scanner::backups:
            iTunesScanService::scaniTunesJunk(feature, progress, showPercent, singleDone, junkDone,
                                              dispatch);
            break;
        case Scanner::diskUsage:
            DiskAnalysisService::scanDiskAnalysisService(feature, folder, progress, showPercent,
                                                         singleDone, featureDone, dispatch);
            break;
        case Scanner::largeOld:
            LargeAndOldFileService::scanLargeAndOldFile(feature, progress, showPercent, singleDone,
                                                        featureDone, dispatch);
            break;
    }
    loop.runUntil([&done] { return done; }, 365.0 * 24 * 3600);
    loop.runFor(0.2);  // the last progress posts and ticks
}

// --- check boxes ---

void setAll(FileInformation& e, Int state) {
    e.state = state;
    for (const auto& c : e.childrens)
        if (c) setAll(*c, state);
}

// A parent's box follows its children: all checked 1, none 0, else mixed.
Int settle(FileInformation& e) {
    if (e.childrens.empty()) return e.state;
    bool all = true, none = true;
    for (const auto& c : e.childrens) {
        if (!c) continue;
        Int s = settle(*c);
        all = all && s == 1;
        none = none && s == 0;
    }
    e.state = all ? 1 : none ? 0 : -1;
    return e.state;
}

void settle(CategoryInformation& c) {
    bool all = !c.childrens.empty(), none = true;
    for (const auto& e : c.childrens) {
        if (!e) continue;
        Int s = settle(*e);
        all = all && s == 1;
        none = none && s == 0;
    }
    c.state = all ? 1 : none ? 0 : -1;
}

std::string normalised(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool checkPath(const Entries& entries, const std::string& path) {
    bool found = false;
    for (const auto& e : entries) {
        if (!e) continue;
        if (normalised(e->url.path()) == path) {
            setAll(*e, 1);
            found = true;
        } else if (checkPath(e->childrens, path)) {
            found = true;
        }
    }
    return found;
}

// Checks what was asked in the tree that will be cleaned; every other box is cleared.
// Gives the first path that names no entry.
std::optional<std::string> select(const Categories& tree, bool all,
                                  const std::vector<std::string>& paths) {
    for (const auto& c : tree) {
        if (!c) continue;
        for (const auto& e : c->childrens)
            if (e) setAll(*e, all ? 1 : 0);
        c->state = all ? 1 : 0;
    }
    if (all) return std::nullopt;
    for (const auto& p : paths) {
        bool found = false;
        for (const auto& c : tree)
            if (c && checkPath(c->childrens, normalised(p))) found = true;
        if (!found) return p;
    }
    for (const auto& c : tree)
        if (c) settle(*c);
    return std::nullopt;
}

// --- the clean ---

class FinishReceiver : public tessaly::CleanServiceProtocol {
  public:
    explicit FinishReceiver(FractionBar& bar) : bar_(bar) {}

    void cleanFinish(const Categories& categorys, Int64 size, const Entries& errorFiles, Int status,
                     const std::string& desc) override {
        Json j;
        Json cats = Json::array();
        for (const auto& c : categorys)
            if (c) cats.push_back(toJson(*c));
        j["categorys"] = cats;
        j["size"] = size;
        Json errors = Json::array();
        for (const auto& e : errorFiles)
            if (e) errors.push_back(toJson(*e));
        j["errorFiles"] = errors;
        j["status"] = status;
        j["desc"] = desc;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(j);
            done_ = true;
        }
        platform::DispatchQueue::main().async([] {});  // wakes the loop
    }
    void cleanProgress(float fraction) override {
        platform::DispatchQueue::main().async([this, fraction] { bar_.set("clean", fraction); });
    }

    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    Json result() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }

  private:
    FractionBar& bar_;
    mutable std::mutex mutex_;
    bool done_ = false;
    Json result_;
};

Json entriesJson(const tessaly::FileInformationSet& set) {
    std::vector<std::shared_ptr<FileInformation>> list(set.begin(), set.end());
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a->url.path() < b->url.path(); });
    Json a = Json::array();
    for (const auto& e : list) a.push_back({{"path", e->url.path()}, {"size", e->size}});
    return a;
}

}  // namespace

int commandClean(const std::vector<std::string>& args, const CatalogueLoader& loadCatalogue,
                 const FolderMapper& folder) {
    if (args.empty()) return fail(std::string("clean needs a scanner: ") + kScanners);
    auto scanner = scannerNamed(args[0]);
    if (!scanner) return fail("unknown scanner " + args[0] + " (" + kScanners + ")");
    std::optional<Int> featureID;
    std::optional<std::string> scanPath;
    bool all = false, dryRun = false;
    std::vector<std::string> paths;
    double pause = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--feature") {
            featureID = parseInteger(next());
            if (!featureID) return fail("--feature needs a number");
        } else if (a == "--path") {
            scanPath = next();
            if (!scanPath || scanPath->empty()) return fail("--path needs a folder");
        } else if (a == "--select") {
            auto v = next();
            if (!v || *v != "all") return fail("--select takes all");
            all = true;
        } else if (a == "--select-path") {
            auto v = next();
            if (!v || v->empty() || (*v)[0] != '/')
                return fail("--select-path needs an absolute logical path");
            paths.push_back(*v);
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "--pause-before-clean") {
            auto s = parseSeconds(next());
            if (!s) return fail("--pause-before-clean needs seconds");
            pause = *s;
        } else {
            return fail("unknown clean option " + a);
        }
    }
    if (!featureID) return fail("clean needs --feature N");
    if (all && !paths.empty()) return fail("--select all and --select-path exclude each other");
    if (*scanner == Scanner::diskUsage && !scanPath) return fail("disk-usage needs --path P");

    std::string error;
    auto modules = loadCatalogue(&error);
    if (!modules) return fail(error);
    auto feature = featureWithID(*modules, *featureID);
    if (!feature) return fail("the catalogue has no feature " + std::to_string(*featureID));

    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    FractionBar bar;
    const platform::URL scanFolder =
        scanPath ? platform::URL::fileURLWithPath(folder(*scanPath), true) : platform::URL();
    const size_t categoriesBefore = feature->categoryInfo.size();
    runScan(*scanner, feature, scanFolder, bar);
    bar.clear();

    // The tree the entry point is given, and the entry point's kind.
    CleanServiceType type = CleanServiceType::Common;
    Categories tree = feature->categoryInfo;
    if (*scanner == Scanner::largeOld) {
        type = CleanServiceType::LargeAndOldFile;
        if (tree.empty() || !tree.front()) return fail("the feature has no category to clean");
        tree.resize(1);
    } else if (*scanner == Scanner::diskUsage) {
        type = CleanServiceType::AnalysisDisk;
        // The scan appends its tree as the feature's last category.
        if (tree.size() <= categoriesBefore || !tree.back())
            return fail("the disk-usage scan gave no tree");
        tree = {tree.back()};
    }
    if (auto missing = select(tree, all, paths)) return fail("no scanned entry at " + *missing);
    if (pause > 0) loop.runFor(pause);

    if (dryRun) {
        tessaly::HelperCleanService run(nullptr, type, tree);
        if (type == CleanServiceType::LargeAndOldFile)
            tessaly::CleanService::selectLargeAndOldCategorys(tree.front(), run);
        else if (type == CleanServiceType::AnalysisDisk)
            tessaly::CleanService::selectDiskAnalysis(tree.front(), run);
        else
            tessaly::CleanService::selectCategorys(tree, run);
        Int64 size = 0;
        for (const auto& e : run.commonDelete) size += e->size;
        for (const auto& e : run.helperDelete) size += e->size;
        Json j;
        j["dryRun"] = true;
        j["inProcess"] = entriesJson(run.commonDelete);
        j["helper"] = entriesJson(run.helperDelete);
        j["size"] = size;
        std::cout << j.dump(2) << "\n";
        return 0;
    }

    auto receiver = std::make_shared<FinishReceiver>(bar);
    if (type == CleanServiceType::LargeAndOldFile)
        tessaly::CleanService::cleanLargeAndOldCategorys(tree.front(), type, receiver);
    else if (type == CleanServiceType::AnalysisDisk)
        tessaly::CleanService::cleanDiskAnalysis(tree.front(), type, receiver, feature);
    else
        tessaly::CleanService::cleanCategorys(tree, type, receiver, feature);
    loop.runUntil([&receiver] { return receiver->done(); }, 365.0 * 24 * 3600);
    loop.runFor(0);  // the last progress posts
    bar.clear();
    std::cout << receiver->result().dump(2) << "\n";
    return 0;
}

}  // namespace host
