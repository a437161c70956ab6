// tessaly-host scan/clean uninstaller with the uninstaller's own options. The application list
// comes from the uninstaller's scan; the related files, unused applications and leftovers are
// then asked for as the application would, and placed in the feature's tree.
#include "UninstallCommand.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <tuple>

#include "Awaited.h"
#include "CheckBoxes.h"
#include "Options.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/RunLoop.h"
#include "ProgressBar.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace host {

const char* const kUninstallUsage =
    "  scan uninstaller --feature N [--app PATH ...] [--unused] [--leftovers] [--summary]\n"
    "                        list the applications, then the related files of the application\n"
    "                        at each PATH, the applications never opened, the leftovers\n"
    "  clean uninstaller --feature N (--app PATH | --leftovers)\n"
    "        [--select all | --select-path P ...] [--dry-run] [--yes]\n"
    "        [--pause-before-clean SECONDS]\n"
    "                        remove the application at PATH with the files checked (only the\n"
    "                        bundle at PATH while another copy stays), or the\n"
    "                        checked leftovers; prints the finish and the feature's tree and\n"
    "                        ends with status 1 when something checked was not removed\n";

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int64;
using tessaly::UninstallScanService;
using Category = std::shared_ptr<CategoryInformation>;

struct Request {
    CleanOptions o;
    bool summary = false;
    std::optional<double> stopAfter;
    std::vector<std::string> apps;
    bool unused = false;
    bool leftovers = false;
    bool plainScan = false;  // none of the uninstaller's own options: the generic scan runs it
};

std::string trimmed(std::string p) {
    p.resize(platform::withoutTrailingSlash(p).size());
    return p;
}

std::string pathOf(const CategoryInformation& c) {
    return c.urls.empty() ? std::string() : trimmed(c.urls.front().path());
}

// The top-level category with this title, else the one at `index`.
Category topCategory(const tessaly::FeatureInformation& feature, const char* title, size_t index) {
    for (const auto& c : feature.categoryInfo)
        if (c && c->title == title) return c;
    return index < feature.categoryInfo.size() ? feature.categoryInfo[index] : nullptr;
}

// The listed application at `path`: a leading record, or the one a copy there belongs to; with
// the paths of every copy of it (the leading one included).
struct Listed {
    Category app;
    std::vector<std::string> copies;
};
std::optional<Listed> listedApp(const tessaly::FeatureInformation& feature,
                                const std::string& path) {
    auto all = topCategory(feature, "All", 0);
    if (!all || !all->childrenCateogry) return std::nullopt;
    for (const auto& app : *all->childrenCateogry) {
        if (!app) continue;
        Listed l{app, {pathOf(*app)}};
        if (app->childrenCateogry)
            for (const auto& copy : *app->childrenCateogry)
                if (copy && copy->levelInt == 2) l.copies.push_back(pathOf(*copy));
        if (std::find(l.copies.begin(), l.copies.end(), path) != l.copies.end()) return l;
    }
    return std::nullopt;
}

// What a clean of the bundle at `path` may touch: that bundle alone while another copy stays
// installed (the files around it are the other copy's too), else everything listed.
std::set<std::string> removable(const CategoryInformation& app, const Listed& listed,
                                const std::string& path) {
    std::set<std::string> out;
    for (const auto& e : app.childrens) {
        const std::string p = trimmed(e->url.path());
        const bool aCopy =
            std::find(listed.copies.begin(), listed.copies.end(), p) != listed.copies.end();
        if (p == path || (listed.copies.size() == 1 && !aCopy)) out.insert(p);
    }
    return out;
}

class UninstallFinishReceiver : public tessaly::CleanServiceProtocol {
  public:
    void cleanFinish(const Categories& categorys, Int64 size,
                     const std::vector<std::shared_ptr<FileInformation>>& errorFiles,
                     tessaly::Int status, const std::string& desc) override {
        Json cats = Json::array(), errors = Json::array();
        for (const auto& c : categorys)
            if (c) cats.push_back(toJson(*c));
        for (const auto& e : errorFiles)
            if (e) errors.push_back(toJson(*e));
        finish.set({{"categorys", cats},
                    {"size", size},
                    {"errorFiles", errors},
                    {"status", status},
                    {"desc", desc}});
    }
    void cleanProgress(float) override {}

    Awaited<Json> finish;
};

void printEntries(const CategoryInformation& c, const char* indent) {
    for (const auto& e : c.childrens)
        std::cout << indent << e->url.path() << " (" << formatBytes(e->size) << ")\n";
}

// Checks what was asked in the tree, among the entries that may be touched (all without a set);
// the first path that names no such entry comes back.
std::optional<std::string> check(const Categories& tree, const CleanOptions& o,
                                 const std::optional<std::set<std::string>>& allowed) {
    auto may = [&](const FileInformation& e) {
        return !allowed || allowed->count(trimmed(e.url.path())) > 0;
    };
    // What a maker with another installed application may share is ticked only one by one.
    for (const auto& c : tree) {
        const bool shared = c->description == UninstallScanService::kMakerShared;
        for (const auto& e : c->childrens) setAll(*e, checkedIf(o.all && !shared && may(*e)));
    }
    for (const auto& p : o.paths) {
        bool found = false;
        for (const auto& c : tree)
            for (const auto& e : c->childrens)
                if (may(*e) && trimmed(e->url.path()) == trimmed(p)) {
                    setAll(*e, CheckState::checked);
                    found = true;
                }
        if (!found) return p;
    }
    for (const auto& c : tree) settle(*c);
    return std::nullopt;
}

// The options of a scan or a clean. nullopt when they are good (plainScan: none of the
// uninstaller's own, the generic scan runs it); otherwise the exit status.
std::optional<int> parse(bool clean, const std::vector<std::string>& args, Request& r) {
    auto option = [&](const std::string& a, const OptionValue& next) -> std::optional<int> {
        if (!clean) {
            if (a == "--feature") {
                r.o.featureID = parseInteger(next());
                if (!r.o.featureID) return fail("--feature needs a number");
                return std::nullopt;
            }
            if (a == "--summary") {
                r.summary = true;
                return std::nullopt;
            }
            if (a == "--stop-after") {
                r.stopAfter = parseSeconds(next());
                if (!r.stopAfter) return fail("--stop-after needs seconds");
                return std::nullopt;
            }
            if (a == "--unused") {
                r.unused = true;
                return std::nullopt;
            }
        }
        if (a == "--app") {
            auto v = next();
            if (!v || v->empty()) return fail("--app needs the path of an application");
            r.apps.push_back(*v);
        } else if (a == "--leftovers") {
            r.leftovers = true;
        } else {
            return refuseArgument(clean ? "clean" : "scan", a);
        }
        return std::nullopt;
    };
    if (auto status = readOptions(args, 0, clean ? &r.o : nullptr, option)) return *status;
    if (!clean && r.apps.empty() && !r.unused && !r.leftovers) {
        r.plainScan = true;
        return std::nullopt;
    }
    if (!r.o.featureID) return fail(std::string(clean ? "clean" : "scan") + " needs --feature N");
    if (clean) {
        if ((r.apps.size() == 1) == r.leftovers)
            return fail("clean uninstaller takes one --app PATH or --leftovers");
        if (r.o.all && !r.o.paths.empty())
            return fail("--select all and --select-path exclude each other");
    }
    if (auto status = ready()) return *status;

    std::string error;
    // A listed application lies inside the root, and is named as itself: a bundle that is a
    // link is that link, not what it points to.
    for (auto& p : r.apps) {
        auto logical = pathFromCommandLine(p, PathUse::Remove, &error);
        if (!logical) return fail("--app: " + error);
        p = trimmed(*logical);
    }
    if (!logicalSelectPaths(r.o, &error)) return fail(error);
    return std::nullopt;
}

// What the scan found: the feature's tree, the related files of each application asked for,
// the unused applications and the leftovers, with why any of them is not offered.
struct Scanned {
    std::shared_ptr<tessaly::FeatureInformation> feature;
    ScanReport report;
    std::vector<std::pair<Category, std::shared_ptr<tessaly::ScanFilesInformation>>> filled;
    std::optional<Listed> cleaned;  // the application of the first --app
    Category all, unusedTop, leftoverTop;
    std::string unusedWhy;  // why no application is offered as unused, when the check failed
    Categories leftovers;
    std::string withheld;  // why no leftovers are offered: the list of applications is incomplete

    std::string withheldLine() const {
        return "leftovers not offered: the list of applications is incomplete (" + withheld + ")";
    }
};

// The uninstaller's scan, then what it asks for as the application would. nullopt when done;
// otherwise the exit status.
std::optional<int> scan(const Request& r, const std::string& catalogue, Scanned& s) {
    std::string error;
    auto modules = loadCatalogue(catalogue, &error);
    if (!modules) return fail(error);
    const Scanner* scanner = scannerNamed("uninstaller");
    s.feature = scannerFeature(*scanner, *modules, *r.o.featureID, &error);
    if (!s.feature) return fail(error);
    const auto& feature = s.feature;

    platform::RunLoop::main().setMainThread();
    ProgressBar bar;
    ScanOptions options;
    options.stopAfter = r.stopAfter;
    options.waitForLastTick = false;
    s.report = runScan(*scanner, feature, options, bar);
    bar.clear();

    // The related files of each application asked for.
    auto dispatch = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    for (const auto& path : r.apps) {
        auto listed = listedApp(*feature, path);
        if (!listed) return fail("no application listed at " + path);
        Category app = listed->app;
        if (!s.cleaned) s.cleaned = listed;
        std::shared_ptr<tessaly::ScanFilesInformation> totals;
        UninstallScanService::scanListFromApps(
            feature, app, nullptr, nullptr, nullptr,
            [&totals](const auto& info, const auto&) { totals = info; }, std::nullopt, dispatch);
        s.filled.emplace_back(app, totals);
    }
    s.all = topCategory(*feature, "All", 0);
    s.unusedTop = topCategory(*feature, "Unused", 1);
    s.leftoverTop = topCategory(*feature, "Leftovers", 2);
    if (r.unused && s.unusedTop) {
        Awaited<std::pair<Categories, std::string>> unused;
        UninstallScanService::getUnusedAppPathOrWhy(
            s.all && s.all->childrenCateogry ? *s.all->childrenCateogry : Categories{},
            [&unused](const Categories& list, const std::string& why) {
                unused.set({list, why});
            });
        std::tie(s.unusedTop->childrenCateogry, s.unusedWhy) = unused.wait();
    }
    if (r.leftovers) {
        s.leftovers = UninstallScanService::getLeftoverAppPath(feature);
        if (s.leftoverTop) s.leftoverTop->childrenCateogry = s.leftovers;
        s.withheld = UninstallScanService::incompleteApplicationList(feature);
    }
    return std::nullopt;
}

// The clean of the application of --app, or of the leftovers; the exit status.
int runClean(const Request& r, const Scanned& s) {
    if (r.leftovers && !s.withheld.empty()) return fail(s.withheldLine(), 1);
    Categories tree = r.leftovers ? s.leftovers : Categories{s.filled.front().first};
    std::optional<std::set<std::string>> allowed;
    if (!r.leftovers) allowed = removable(*tree.front(), *s.cleaned, r.apps.front());
    if (auto missing = check(tree, r.o, allowed))
        return fail(r.leftovers
                        ? "no listed entry at " + *missing
                        : "no entry of the application at " + r.apps.front() + " at " + *missing);
    pauseBeforeClean(r.o);
    if (r.o.dryRun) {
        tessaly::HelperCleanService run(nullptr, tessaly::CleanServiceType::Uninstall, tree);
        tessaly::CleanService::selectCategorys(tree, run);
        return printDryRun(dryRunReport(tree, run.commonDelete, run.helperDelete));
    }
    const Ticked going = ticked(tree);
    if (auto status = confirmRemoval(r.o, r.o.paths.size(), going.items, going.bytes,
                                     removalPlace({}, "uninstaller")))
        return *status;
    auto receiver = std::make_shared<UninstallFinishReceiver>();
    tessaly::CleanService::cleanCategorys(tree, tessaly::CleanServiceType::Uninstall, receiver,
                                          s.feature);
    Json finish = receiver->finish.wait();
    printJson({{"finish", finish}, {"feature", toJson(*s.feature)}});
    // A run that failed, or left checked entries in place, is a failed command.
    const bool failed = finish.value("status", 0) != 0 ||
                        (finish.contains("errorFiles") && !finish["errorFiles"].empty());
    return failed ? 1 : 0;
}

// A failed check of the unused applications fails the command; a tool ended by its deadline
// is named once, at the end.
int unusedStatus(const Scanned& s) {
    if (s.unusedWhy.empty()) return 0;
    if (!tessaly::TerminalUtils::timedOutTools().empty()) return 1;
    return fail("unused applications not offered: " + s.unusedWhy, 1);
}

// What the scan found, as JSON; the exit status.
int printScan(const Scanned& s) {
    Json related = Json::array();
    for (const auto& [app, totals] : s.filled)
        related.push_back({{"path", pathOf(*app)}, {"totals", totals ? toJson(*totals) : Json()}});
    Json out = {{"feature", toJson(*s.feature)},
                {"done", s.report.total ? Json(*s.report.total) : Json()},
                {"related", related},
                {"stopped", s.report.stopped}};
    if (!s.withheld.empty()) out["leftoversNotOffered"] = s.withheld;
    if (!s.unusedWhy.empty()) out["unusedNotOffered"] = s.unusedWhy;
    printJson(out);
    return unusedStatus(s);
}

// What the scan found, as lines for a reader; the exit status.
int printScanSummary(const Request& r, Scanned& s) {
    const auto& feature = s.feature;
    std::cout << feature->title << " (uninstaller, feature " << feature->finderID() << ")\n";
    if (s.report.stopped) std::cout << "  stopped: what the scan found before it was stopped\n";
    std::cout << "  applications: "
              << (s.all && s.all->childrenCateogry ? s.all->childrenCateogry->size() : 0) << "\n";
    for (const auto& [app, totals] : s.filled) {
        std::cout << "  related files of " << app->title << " (" << pathOf(*app)
                  << "): " << counted(app->childrens.size(), "entry", "entries") << ", "
                  << formatBytes(app->size) << "\n";
        printEntries(*app, "      ");
        if (totals)
            std::cout << "    totals: "
                      << counted(static_cast<size_t>(totals->folderNumber), "folder", "folders")
                      << " (" << formatBytes(totals->folderSize) << "), "
                      << counted(static_cast<size_t>(totals->fileNumber), "file", "files") << " ("
                      << formatBytes(totals->fileSize) << ")\n";
    }
    if (r.unused) {
        Categories list = s.unusedTop && s.unusedTop->childrenCateogry
                              ? *s.unusedTop->childrenCateogry
                              : Categories{};
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return pathOf(*a) < pathOf(*b); });
        if (!s.unusedWhy.empty()) std::cout << "  unused not offered: " << s.unusedWhy << "\n";
        std::cout << "  unused: " << list.size() << "\n";
        for (const auto& app : list)
            std::cout << "      " << app->title << ": " << pathOf(*app) << "\n";
    }
    if (r.leftovers) {
        std::sort(s.leftovers.begin(), s.leftovers.end(),
                  [](const auto& a, const auto& b) { return a->title < b->title; });
        if (!s.withheld.empty()) std::cout << "  " << s.withheldLine() << "\n";
        std::cout << "  leftovers: " << s.leftovers.size() << "\n";
        for (const auto& c : s.leftovers) {
            std::cout << "      " << c->title << ": "
                      << counted(c->childrens.size(), "entry", "entries") << ", "
                      << formatBytes(c->size)
                      << (c->description.empty() ? "" : " (" + c->description + ")") << "\n";
            printEntries(*c, "          ");
        }
    }
    return unusedStatus(s);
}

}  // namespace

std::optional<int> commandUninstaller(bool clean, const std::vector<std::string>& args,
                                      const std::string& catalogue) {
    Request r;
    if (auto status = parse(clean, args, r)) return *status;
    if (r.plainScan) return std::nullopt;
    Scanned s;
    if (auto status = scan(r, catalogue, s)) return *status;
    if (clean) return runClean(r, s);
    return r.summary ? printScanSummary(r, s) : printScan(s);
}

}  // namespace host
