/*
 * Holds the table of scanners and drives a run of any one of them. A command finds a row with
 * scannerNamed, checks the catalogue feature against it with scannerFeature and passes both to
 * runScan, which builds the callbacks, calls the row's start and turns the main loop until a
 * completion callback arrives. Percent values, sizes and completion go into one shared ScanReport
 * on the main thread, while the found entries hang below the feature's categories, where summaries
 * and cleaners read them afterwards. Some state lives outside the report: the duplicate size limit
 * in its service, and the unreadable folders in a shared list filled before printing.
 */
#include "Scanners.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <tuple>

#include "Options.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
#include "ProgressBar.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "Tessaly/Scan/MasterScan/SystemScanService.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "Tessaly/Scan/MasterScan/iTunesScanService.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/ToolKits/MaintenanceService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "UninstallCommand.h"

namespace host {

namespace {

// Doubles as a marker: loginItemFailure takes any other description on an empty login-item
// category as the reason for a failure. Both uses must therefore share this constant.
constexpr const char* kLoginItemDescription = "What starts when you log in";


using namespace tessaly;

// The completion callback is ignored: this only asks the scan to stop, and runScan goes on waiting
// until the scan itself reports that it is done.
void stopJunkScan(const Feature& feature, const FeatureDoneCallback&) {
    SuperScanService::stopScan(feature);
}

// Junk categories: every category of the feature, cleaned as the junk entry point does.
const Cleaner kJunkCleaner = {
    CleanServiceType::Common,
    [](const FeatureInformation& feature, size_t, std::string*) -> std::optional<Categories> {
        // The list is copied but the categories are shared, so a selection made by the cleaner
        // shows in the feature as well.
        return feature.categoryInfo;
    },
    [](const Categories& tree, HelperCleanService& run) {
        CleanService::selectCategorys(tree, run);
    },
    [](const Categories& tree, CleanServiceType type, std::shared_ptr<CleanServiceProtocol> r,
       const Feature& feature) { CleanService::cleanCategorys(tree, type, std::move(r), feature); },
};

// Large and old files: the feature's first category, "All".
const Cleaner kLargeAndOldCleaner = {
    CleanServiceType::LargeAndOldFile,
    [](const FeatureInformation& feature, size_t, std::string* error) -> std::optional<Categories> {
        // The select and clean steps below use tree.front() unchecked. Refusing a missing category
        // here is what makes that valid.
        if (feature.categoryInfo.empty() || !feature.categoryInfo.front()) {
            *error = "the feature has no category to clean";
            return std::nullopt;
        }
        return Categories{feature.categoryInfo.front()};
    },
    [](const Categories& tree, HelperCleanService& run) {
        CleanService::selectLargeAndOldCategorys(tree.front(), run);
    },
    [](const Categories& tree, CleanServiceType type, std::shared_ptr<CleanServiceProtocol> r,
       const Feature&) {
        // The feature is not needed for this kind of cleaning; the parameter is there because all
        // cleaners share one signature.
        CleanService::cleanLargeAndOldCategorys(tree.front(), type, std::move(r));
    },
};

// The disk-usage tree, which the scan appends as the feature's last category.
const Cleaner kDiskAnalysisCleaner = {
    CleanServiceType::AnalysisDisk,
    [](const FeatureInformation& feature, size_t categoriesBefore,
       std::string* error) -> std::optional<Categories> {
        // categoriesBefore is the number of categories before the scan ran. With 1 before and
        // still 1 after, the last category is not a tree of this scan and must not be cleaned;
        // with 2 after, the last one is the tree.
        if (feature.categoryInfo.size() <= categoriesBefore || !feature.categoryInfo.back()) {
            *error = "the disk-usage scan gave no tree";
            return std::nullopt;
        }
        return Categories{feature.categoryInfo.back()};
    },
    [](const Categories& tree, HelperCleanService& run) {
        CleanService::selectDiskAnalysis(tree.front(), run);
    },
    [](const Categories& tree, CleanServiceType type, std::shared_ptr<CleanServiceProtocol> r,
       const Feature& feature) {
        CleanService::cleanDiskAnalysis(tree.front(), type, std::move(r), feature);
    },
};

// Counts the entry itself and everything below it, so a folder holding three files gives 4 and a
// lone file gives 1. Children must not be null.
size_t treeEntries(const FileInformation& e) {
    size_t n = 1;
    for (const auto& c : e.childrens) n += treeEntries(*c);
    return n;
}

// Reads the list that markUnreadableFolders fills, so the scanner's mark has to run first for the
// unreadable folders to appear.
void summariseTree(const FeatureInformation& feature, std::ostream& out) {
    if (feature.categoryInfo.empty()) return;
    out << "  tree: "
        << counted(treeEntries(*feature.categoryInfo.back()->childrens.at(0)), "entry", "entries")
        << "\n";
    // Apart from the tree's figures, which count them as 0 B.
    const auto& unreadable = unreadableFolders();
    if (unreadable.empty()) return;
    out << "  unreadable: " << counted(unreadable.size(), "folder", "folders")
        << ", counted as 0 B\n";
    for (const auto* e : unreadable) out << "    ! " << e->url.path() << "\n";
}

// The tree's folders that have no entries because they could not be listed.
void findUnreadable(const FileInformation& e, std::vector<const FileInformation*>& out) {
    // The tree alone cannot tell an empty folder from one that could not be listed. Each childless
    // entry whose URL is a directory is therefore listed once more: no contents and an error text
    // means unreadable, no contents without an error means it is just empty.
    if (e.childrens.empty()) {
        platform::Error error;
        if (e.url.hasDirectoryPath() &&
            platform::FileManager::defaultManager()
                ->contentsOfDirectory(e.url.path(), &error)
                .empty() &&
            !error.localizedDescription.empty())
            out.push_back(&e);
        return;
    }
    // An entry with children was evidently listed, so only what lies below it is examined.
    for (const auto& c : e.childrens)
        if (c) findUnreadable(*c, out);
}

// The shared list receives plain pointers into the tree, so the feature has to stay alive for as
// long as the list is read. A feature without a tree adds nothing.
void markUnreadableFolders(const FeatureInformation& feature) {
    if (feature.categoryInfo.empty() || !feature.categoryInfo.back() ||
        feature.categoryInfo.back()->childrens.empty())
        return;
    for (const auto& top : feature.categoryInfo.back()->childrens)
        if (top) findUnreadable(*top, unreadableFolders());
}

// The buckets of the "All" category.
void summariseBuckets(const FeatureInformation& feature, std::ostream& out) {
    // The buckets are the subcategories of the first category. When it has none the summary adds
    // no lines.
    if (feature.categoryInfo.empty() || !feature.categoryInfo[0]->childrenCateogry) return;
    for (const auto& bucket : *feature.categoryInfo[0]->childrenCateogry)
        out << "      " << bucket->title << ": "
            << counted(bucket->childrens.size(), "entry", "entries") << ", "
            << formatBytes(bucket->size) << "\n";
}

// The privacy traces are removed by their own cleaners, one per category (privacyCleaners()).
const Cleaner kPrivacyCleaner = {CleanServiceType::Common, nullptr, nullptr, nullptr, true};

// The first text of each row must equal the category's title exactly, since privacyCleanerFor
// finds the row by it. A category whose title is not listed has no cleaner.
const std::vector<PrivacyCleaner> kPrivacyCleaners = {
    {"Safari", "cleanSafari", &PrivacyCleanService::cleanSafari},
    {"Chrome", "cleanChrome", &PrivacyCleanService::cleanChrome},
    {"Firefox", "cleanFirefox", &PrivacyCleanService::cleanFirefox},
    {"Recent Item", "cleanRecentItem", &PrivacyCleanService::cleanRecentItem},
    {"Application Permissions", "cleanApplicationPermission",
     &PrivacyCleanService::cleanApplicationPermission},
};

// The category descriptions the application shows; the scan reads them.
void setPrivacyDescriptions() {
    using Info = PrivacyScanService::PrivacyStatusInfo;
    PrivacyScanService::setPrivacyDescDict(
        {{Info::Safari, "Visits, downloads, tabs, form values, site data and cookies of Safari"},
         {Info::Chrome, "Visits, downloads, searches, logins, form values and cookies of Chrome"},
         {Info::Firefox, "Visits, downloads, searches, logins, form values and cookies of Firefox"},
         {Info::RecentItem, "Recently opened documents, folders and servers"},
         {Info::ApplicationsPermissions, "What applications were allowed to use"}});
}

// Each privacy category with its group items and their row counts, and what a store that was
// cut short or held by another program left out.
void summariseGroups(const FeatureInformation& feature, std::ostream& out) {
    for (const auto& category : feature.categoryInfo)
        for (const auto& group : category->childrens) {
            out << "      " << category->title << " / " << group->title << ": "
                << counted(group->childrens.size(), "row", "rows");
            if (!group->deleteErrorDesc.empty()) out << " (" << group->deleteErrorDesc << ")";
            out << "\n";
        }
}

// The duplicate groups: the feature's first category, which the application supplies with the
// kind titles before the scan.
void prepareDuplicateFeature(const Feature& feature) {
    // The titles are static state of the service and are set only when still empty, so titles
    // supplied earlier are kept.
    if (DuplicateScanService::childrenCateogryDict().empty())
        DuplicateScanService::setChildrenCateogryDict({{0, "Files"},
                                                       {1, "Folders"},
                                                       {2, "Documents"},
                                                       {3, "Media"},
                                                       {4, "Pictures"},
                                                       {5, "Others"},
                                                       {6, "Archives"}});
    // Added only when the feature has no category yet. A repeated scan of the same feature thus
    // reuses the first category, which the cleaner and the summary both take as theirs.
    if (feature->categoryInfo.empty())
        feature->categoryInfo.push_back(std::make_shared<CategoryInformation>(
            rawValue(CheckState::unchecked), 0, "Duplicates", platform::Image(), 0, "",
            rawValue(CategoryInfomationKind::Common), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, feature, std::any(), 0, false));
}

// --min-size KiB: files and folders of at most this size are not compared.
bool duplicateOption(const std::string& option,
                     const std::function<std::optional<std::string>()>& next,
                     std::optional<int>* status) {
    // False tells the caller that the option belongs to somebody else, and it is then refused
    // there.
    if (option != "--min-size") return false;
    auto kib = parseInteger(next());
    // A valid value goes straight into the service's static limit rather than into ScanOptions,
    // and the row's settings function reads it back from there. On a bad value the result is still
    // true, with the refusal left in status.
    if (!kib || !DuplicateScanService::setLimitSize(*kib))
        *status = fail("--min-size needs a size in KiB (0 or more)");
    return true;
}

// Duplicate and similar-picture groups: the groups of "All", cleaned alike.
Cleaner groupCleaner(CleanServiceType type) {
    // One set of functions serves both kinds; the type stored here is what comes back as t and
    // tells the clean service which of the two it is handling.
    Cleaner cleaner = {
        type,
        [](const FeatureInformation& feature, size_t,
           std::string* error) -> std::optional<Categories> {
            // A missing or null first category is refused here because the two steps below take
            // tree.front() without a check.
            if (feature.categoryInfo.empty() || !feature.categoryInfo.front()) {
                *error = "the feature has no category to clean";
                return std::nullopt;
            }
            return Categories{feature.categoryInfo.front()};
        },
        [](const Categories& tree, HelperCleanService& run) {
            CleanService::selectDuplicateAndSimilarCategorys(tree.front(), run);
        },
        [](const Categories& tree, CleanServiceType t, std::shared_ptr<CleanServiceProtocol> r,
           const Feature&) {
            CleanService::cleanDuplicateAndSimilarCategorys(tree.front(), t, std::move(r));
        },
    };
    // Makes the scan summary count groups rather than entries and work out what is reclaimable
    // from all members but the kept one.
    cleaner.keepsFirstOfGroup = true;
    return cleaner;
}

// A kind's record carries no size of its own: it has its groups'.
Int64 groupsSize(const CategoryInformation& kind) {
    // A recorded size wins without a look at the groups. Only a size of 0 or less leads to the
    // sum, so groups of 10 and 30 bytes under a kind of size 0 give 40.
    if (kind.size > 0) return kind.size;
    Int64 sum = 0;
    for (const auto& g : kind.childrens)
        if (g) sum += entrySize(*g);
    return sum;
}

// Each group: its kind, its members with their sizes.
void summariseDuplicates(const FeatureInformation& feature, std::ostream& out) {
    // Lists the groups of the first category and then, if it has subcategories, one line for each
    // kind with its number of groups and their size.
    if (feature.categoryInfo.empty() || !feature.categoryInfo[0]) return;
    const auto& category = *feature.categoryInfo[0];
    for (const auto& g : category.childrens) {
        out << "  " << (g->fileKind == rawValue(FilesKind::Folder) ? "folder" : "file") << " group "
            << g->finderID() << ", " << formatBytes(entrySize(*g)) << ":\n";
        // A member is shown with its own recorded size, whereas the group's figure above may be
        // the sum of its members.
        for (const auto& m : g->childrens)
            out << "      " << m->url.path() << " (" << formatBytes(m->size) << ")\n";
    }
    if (category.childrenCateogry)
        for (const auto& kind : *category.childrenCateogry)
            out << "  " << kind->title << ": " << counted(kind->childrens.size(), "group", "groups")
                << ", " << formatBytes(groupsSize(*kind)) << "\n";
}

// Applications are removed with their related files: `clean uninstaller` has options of its own
// (UninstallCommand.cpp) and never reaches this.
const Cleaner kUninstallCleaner = {
    CleanServiceType::Uninstall,
    [](const FeatureInformation&, size_t, std::string* error) -> std::optional<Categories> {
        *error = "clean uninstaller needs --app PATH or --leftovers";
        // The tree step refuses every time, so the select and clean steps are never needed and can
        // stay null.
        return std::nullopt;
    },
    nullptr,
    nullptr,
};

// The applications of "All", by title, each with its bundle and its further copies.
void summariseApplications(const FeatureInformation& feature, std::ostream& out) {
    if (feature.categoryInfo.empty() || !feature.categoryInfo[0]->childrenCateogry) return;
    // A copy of the list, so that sorting for display leaves the feature's own order alone.
    auto apps = *feature.categoryInfo[0]->childrenCateogry;
    // An application without a URL is shown with an empty path instead of reading the front of an
    // empty list.
    auto path = [](const CategoryInformation& c) {
        return c.urls.empty() ? std::string() : c.urls.front().path();
    };
    std::sort(apps.begin(), apps.end(), [&](const auto& a, const auto& b) {
        // The path is joined to the title, so two applications of the same title still come in a
        // fixed order: one in /A is listed before its namesake in /B.
        return a->title + path(*a) < b->title + path(*b);
    });
    out << "  applications: " << apps.size() << "\n";
    for (const auto& app : apps) {
        // These are the further copies only; the application itself is not in the number.
        size_t copies = app->childrenCateogry ? app->childrenCateogry->size() : 0;
        out << "      " << app->title << ": " << path(*app);
        if (copies) out << " (" << copies << (copies == 1 ? " copy" : " copies") << ")";
        out << "\n";
        if (app->childrenCateogry)
            for (const auto& copy : *app->childrenCateogry)
                out << "        copy: " << path(*copy) << "\n";
    }
}

// The plug-in categories: the checked entries are removed through the privileged helper and
// the categories pruned by its reply.
const Cleaner kPluginCleaner = {
    .type = CleanServiceType::Common,
    .tree = [](const FeatureInformation& feature, size_t,
               std::string*) -> std::optional<Categories> { return feature.categoryInfo; },
    .select = nullptr,
    .clean = nullptr,
    .report =
        [](const Categories& tree, std::function<void(Json)> done) {
            // What went is what was sent and left the pruned categories (nothing is pruned
            // after a failure or a break, so nothing is then said to have gone).
            std::vector<std::shared_ptr<FileInformation>> sent;
            // The checked entries have to be gathered before the cleaning starts, because the
            // reply prunes the categories and removed entries can no longer be found there.
            for (const auto& c : tree)
                if (c)
                    for (const auto& e : c->childrens)
                        if (e && checkState(*e) == CheckState::checked) sent.push_back(e);
            // tree and sent are captured by value, since the reply may come after this function
            // has returned. Both hold shared pointers, so the reply sees the same categories after
            // pruning, and the removed entries stay alive long enough for their path and size to
            // be read.
            MaintenanceService::shard()->cleanExtensionCategory(
                tree, [tree, sent, done](bool ok, const std::vector<ExtensionFinishItem>& items) {
                    Json cats = Json::array();
                    // Entries are compared by address, not by path. That is sound because sent
                    // keeps its entries alive, so an address cannot be taken by a new one.
                    std::set<const FileInformation*> left;
                    for (const auto& c : tree) {
                        if (!c) continue;
                        cats.push_back(toJson(*c));
                        for (const auto& e : c->childrens) left.insert(e.get());
                    }
                    Json removed = Json::array();
                    for (const auto& e : sent)
                        if (!left.count(e.get()))
                            removed.push_back({{"path", e->url.path()}, {"size", e->size}});
                    // The "ok" flag and the items come from the cleaning service as they are,
                    // while "removed" is worked out here from what is left in the tree.
                    done({{"ok", ok},
                          {"items", toJson(items)},
                          {"removed", removed},
                          {"categorys", cats}});
                });
        },
    .preview =
        [](const Categories& tree) {
            // The same choice of checked entries as in the report step above. The two conditions
            // must stay alike, or the preview would show something other than what is sent for
            // removal.
            std::vector<std::shared_ptr<FileInformation>> sent;
            for (const auto& c : tree)
                for (const auto& e : c->childrens)
                    if (e && checkState(*e) == CheckState::checked) sent.push_back(e);
            return sent;
        },
};

// Each plug-in with its switch state.
void summarisePlugins(const FeatureInformation& feature, std::ostream& out) {
    for (const auto& c : feature.categoryInfo) {
        for (const auto& e : c->childrens) {
            // The pointer form of any_cast gives null instead of throwing when no string is
            // stored, and the state is then printed as a question mark.
            const auto* text = std::any_cast<std::string>(&e->attachInformation);
            out << "      " << c->title << ": " << e->url.path() << " (" << (text ? *text : "?")
                << ", " << formatBytes(e->size) << ")\n";
        }
    }
}

// Login items are switched one by one (`login-item on|off`), never cleaned.
const Cleaner kLoginItemCleaner = {
    CleanServiceType::Common,
    [](const FeatureInformation&, size_t, std::string* error) -> std::optional<Categories> {
        *error = "login items have no cleaner; switch them with login-item on|off";
        // No tree is ever handed out, so the null select and clean steps that follow are not
        // reached.
        return std::nullopt;
    },
    nullptr,
    nullptr,
};

// Each application with its service labels and their switch texts.
void summariseLoginItems(const FeatureInformation& feature, std::ostream& out) {
    for (const auto& c : feature.categoryInfo) {
        // Two levels lie below a category: the applications, and below each of them its service
        // labels, whose switch text is stored as a string in attachInformation.
        for (const auto& app : c->childrens) {
            out << "      " << app->title << ": " << app->url.path() << "\n";
            for (const auto& label : app->childrens) {
                const auto* text = std::any_cast<std::string>(&label->attachInformation);
                out << "        " << label->title << " (" << (text ? *text : "?") << ")\n";
            }
        }
    }
}

// The optimisation tasks run one by one (`task ...`, `login-item on|off`), never cleaned.
const Cleaner kOptimizationCleaner = {
    CleanServiceType::Common,
    [](const FeatureInformation&, size_t, std::string* error) -> std::optional<Categories> {
        *error =
            "optimisation tasks have no cleaner; run them with task free-ram|purgeable|mail|dns";
        // As with the login items, the refusal here keeps the null steps below out of use.
        return std::nullopt;
    },
    nullptr,
    nullptr,
};

// Each task with its description, and the login items below their category.
void summariseOptimization(const FeatureInformation& feature, std::ostream& out) {
    // The tasks are the categories themselves, so a task without entries still gets its line.
    for (const auto& c : feature.categoryInfo) {
        out << "      " << c->title << ": " << c->description << "\n";
        for (const auto& app : c->childrens) out << "        " << app->title << "\n";
    }
}

// Each group with its members and their fingerprint distance to the group's first picture.
void summariseSimilar(const FeatureInformation& feature, std::ostream& out) {
    // The scan leaves its notes on the feature itself. When something else or nothing is stored
    // there the cast gives null and the line is left out.
    const auto* notes = std::any_cast<SimilarScanService::ScanNotes>(&feature.attachInfomation);
    if (notes && notes->unreadPictures > 0)
        out << "  " << notes->unreadPictures
            << (notes->unreadPictures == 1 ? " picture" : " pictures") << " could not be read\n";
    if (feature.categoryInfo.empty() || !feature.categoryInfo[0]) return;
    for (const auto& g : feature.categoryInfo[0]->childrens) {
        out << "  group " << g->finderID() << " (" << g->title << "), "
            << formatBytes(entrySize(*g)) << ":\n";
        // The first member is the reference for the whole group. first stays null when the group
        // is empty or its first member carries no node, and the distances are then not printed.
        const SimilarNodePtr* first =
            g->childrens.empty()
                ? nullptr
                : std::any_cast<SimilarNodePtr>(&g->childrens.front()->attachInformation);
        for (const auto& m : g->childrens) {
            const auto* node = std::any_cast<SimilarNodePtr>(&m->attachInformation);
            out << "      " << m->url.path() << " (" << formatBytes(m->size);
            // Each distance is to the first picture, which therefore shows 0. Two others at
            // distance 3 from it can differ from one another by up to 6 bits.
            if (first && node)
                out << ", distance "
                    << SimilarNode::calculateHamming((*first)->fingerprint, (*node)->fingerprint);
            out << ")\n";
        }
    }
}

// The order of the rows is the order in which names and help are printed. The cleaners are copied
// into the rows when the table is initialised, so they have to be defined above it in this file.
// The table never changes afterwards, which lets scannerNamed hand out pointers into it.
const std::vector<Scanner> kScanners = {
    {.name = "trash",
     .needsFolder = false,
     .about = "what lies in the user's trash bins",
     .featureType = "TrashBin",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Unlike the other junk scanners, this one completes through featureDone. The report
             // therefore holds a total and no results by category, and the output takes the
             // entries from the feature.
             TrashBinScanService::scanTrashBin(s.feature, s.progress, s.showPercent, s.singleDone,
                                               s.featureDone, "", s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kJunkCleaner,
     .summary = nullptr},
    {.name = "mail",
     .needsFolder = false,
     .about = "Mail's attachments and downloads",
     .featureType = "EmailJunk",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Completes through junkDone, as the photos, system and backups scanners do, so the
             // report holds entries and totals for each category index instead of one total.
             EmailScanService::scanEmailJunk(s.feature, s.progress, s.showPercent, s.singleDone,
                                             s.junkDone, s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kJunkCleaner,
     .summary = nullptr},
    {.name = "photos",
     .needsFolder = false,
     .about = "caches kept inside the photo library",
     .featureType = "PhotoJunk",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             PhotoScanService::scaniPhotoJunk(s.feature, s.progress, s.showPercent, s.singleDone,
                                              s.junkDone, s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kJunkCleaner,
     .summary = nullptr},
    {.name = "system",
     .needsFolder = false,
     .about = "caches, logs and leftovers of the system and the applications",
     .featureType = "SystemJunk",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             SystemScanService::scanSystemJunk(s.feature, s.progress, s.showPercent, s.singleDone,
                                               s.junkDone, s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kJunkCleaner,
     .summary = nullptr},
    {.name = "backups",
     .needsFolder = false,
     .about = "backups of phones and tablets",
     .featureType = "iTunesJunk",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             iTunesScanService::scaniTunesJunk(s.feature, s.progress, s.showPercent, s.singleDone,
                                               s.junkDone, s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kJunkCleaner,
     .summary = nullptr},
    {.name = "disk-usage",
     .needsFolder = true,
     .about = "every item below --path P as a tree, with its size",
     .featureType = "AnalysisDisk",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Takes a single folder: s.folder is the first of the folders given, and the row does
             // not allow several.
             DiskAnalysisService::scanDiskAnalysisService(s.feature, s.folder, s.progress,
                                                          s.showPercent, s.singleDone,
                                                          s.featureDone, s.dispatch);
         },
     .stop =
         [](const Feature& feature, const FeatureDoneCallback& featureDone) {
             // The service gets the completion callback together with the stop, so it has the
             // means to end the run from here, which stopJunkScan does not offer.
             DiskAnalysisService::stopDsikAnalysis(feature, featureDone);
         },
     .moves = Scanner::Moves::byFolderShare,
     .cleaner = kDiskAnalysisCleaner,
     .summary = summariseTree,
     .mark = markUnreadableFolders},
    {.name = "large-old",
     .needsFolder = false,
     .about = "the home's files by size and by the date last opened",
     .featureType = "LaregeAndOldFiles",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Since honoursStop is false below, a run with a stop time still goes on to its end
             // and is not reported as stopped.
             LargeAndOldFileService::scanLargeAndOldFile(s.feature, s.progress, s.showPercent,
                                                         s.singleDone, s.featureDone, s.dispatch);
         },
     // The walk never looks at the stop (nor does its progress).
     .stop = stopJunkScan,
     .honoursStop = false,
     .cleaner = kLargeAndOldCleaner,
     .summary = summariseBuckets},
    {.name = "privacy",
     .needsFolder = false,
     .about = "browser histories, cookies, recent items and permissions",
     .featureType = "Privacy",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // The descriptions have to be in place before the scan starts, because it reads them
             // while it builds its categories.
             setPrivacyDescriptions();
             PrivacyScanService::scanPrivacy(s.feature, s.progress, s.showPercent, s.singleDone,
                                             s.featureDone, s.dispatch);
         },
     // The per-browser reads never look at the stop.
     .stop = stopJunkScan,
     .honoursStop = false,
     .cleaner = kPrivacyCleaner,
     .summary = summariseGroups},
    {.name = "duplicates",
     .needsFolder = true,
     .severalFolders = true,
     .about = "files and folders below --path P that are kept twice",
     .featureType = "Duplicate",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Must precede the scan, which expects the feature's first category and the kind
             // titles to exist.
             prepareDuplicateFeature(s.feature);
             DuplicateScanService::scanDuplicate(s.feature, s.folders, s.progress, s.showPercent,
                                                 s.singleDone, s.featureDone, s.dispatch);
         },
     .stop =
         [](const Feature& feature, const FeatureDoneCallback& featureDone) {
             DuplicateScanService::stopDuplicate(feature, featureDone);
         },
     .moves = Scanner::Moves::byWalks,
     .cleaner = groupCleaner(CleanServiceType::Duplicate),
     .summary = summariseDuplicates,
     .option = duplicateOption,
     .settings = [](const ScanOptions&) {
         // Read back from the service and not from the options, because duplicateOption stores the
         // limit only there.
         return "--min-size " + std::to_string(DuplicateScanService::limitSize());
     }},
    {.name = "similar",
     .needsFolder = true,
     .severalFolders = true,
     .about = "pictures below --path P that look alike",
     .featureType = "SimilarImage",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // The threshold arrives through ScanOptions, so it belongs to this run alone, unlike
             // the size limit of the duplicates scanner.
             SimilarScanService::scanSimilar(s.folders, s.feature, s.threshold, s.progress,
                                             s.showPercent, s.singleDone, s.featureDone,
                                             s.dispatch);
         },
     .stop =
         [](const Feature& feature, const FeatureDoneCallback& featureDone) {
             SimilarScanService::stopSimilar(feature, featureDone);
         },
     .moves = Scanner::Moves::byWalks,
     .cleaner = groupCleaner(CleanServiceType::Similar),
     .summary = summariseSimilar,
     .settings = [](const ScanOptions& options) {
         // The value in use is written out even when the option was not given, so the default
         // shows as well.
         return "--threshold " + std::to_string(options.threshold);
     }},
    {.name = "uninstaller",
     .needsFolder = false,
     .about = "the installed applications and their related files",
     .featureType = "Uninstaller",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             UninstallScanService::scanUninstallerSoftware(s.feature, s.progress, s.showPercent,
                                                           s.singleDone, s.featureDone, s.dispatch);
         },
     .stop = stopJunkScan,
     .cleaner = kUninstallCleaner,
     .summary = summariseApplications,
     .command = commandUninstaller},
    {.name = "plugins",
     .needsFolder = false,
     .about = "Spotlight importers, preference panes and browser plug-ins",
     .featureType = "Plugins",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // The descriptions are passed with the call, so nothing has to be set beforehand as
             // the privacy scanner requires.
             MaintenanceService::scanMaintenance(s.feature, pluginDescriptions(), s.progress,
                                                 s.showPercent, s.singleDone, s.featureDone,
                                                 s.dispatch);
         },
     // The scan runs on the caller's thread and cannot be stopped.
     .stop = [](const Feature&, const FeatureDoneCallback&) {},
     .honoursStop = false,
     .cleaner = kPluginCleaner,
     .summary = summarisePlugins},
    {.name = "login-items",
     .needsFolder = false,
     .about = "what starts when the user logs in",
     .featureType = "LoginItems",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             // Each start adds a new category to the feature, and the listing fills that one.
             auto category = loginItemCategory(s.feature);
             // The listing's completion carries no arguments, so it is turned into featureDone
             // with size 0. The feature and the callback are captured by value because s may be
             // gone when the listing ends. A total of 0 does not override the sum in the printed
             // summary.
             OptimizationService::shard()->scanLoginItem(
                 category, [feature = s.feature, done = s.featureDone] { done(feature, 0); });
         },
     // The listing runs while launchctl and mdfind run and cannot be stopped.
     .stop = [](const Feature&, const FeatureDoneCallback&) {},
     .honoursStop = false,
     .cleaner = kLoginItemCleaner,
     .summary = summariseLoginItems,
     .failure = loginItemFailure},
    {.name = "optimization",
     .needsFolder = false,
     .about = "the optimisation tasks: memory, purgeable space, Mail, DNS, login items",
     .featureType = "Optimization",
     .feature = featureWithID,
     .start =
         [](const ScanStart& s) {
             using Sting = OptimizationService::OptimizationSting;
             // Each task is passed with the description that the summary prints beside its title.
             OptimizationService::shard()->scanOptimization(
                 s.feature,
                 {{Sting::FreeUpRAM, "Give back memory that applications no longer use"},
                  {Sting::FreeUpPurgeable, "Make the system release purgeable space"},
                  {Sting::SpeedUpMail, "Set Mail's envelope index aside so Mail rebuilds it"},
                  {Sting::CleanDNS, "Flush the DNS cache"},
                  {Sting::LoginItem, "What starts when you log in"}},
                 s.progress, s.showPercent, s.singleDone, s.featureDone, s.dispatch);
         },
     // A fixed list; only the login-item listing takes any time, and it cannot be stopped.
     .stop = [](const Feature&, const FeatureDoneCallback&) {},
     .honoursStop = false,
     .cleaner = kOptimizationCleaner,
     .summary = summariseOptimization},
};

// Scanners may call back on worker threads; the host takes every callback on its main thread.
template <class F>
F onMainThread(F f) {
    // The arguments are taken by value and kept in a tuple, because anything the worker passed by
    // reference may be gone when the posted block runs. On the main thread the callback runs at
    // once. As the wrapped callbacks thus run on one thread only, what they share needs no lock.
    return [f](auto... a) {
        if (platform::isMainThread()) return f(a...);
        platform::DispatchQueue::main().async(
            [f, args = std::make_tuple(a...)] { std::apply(f, args); });
    };
}

}  // namespace

// Appends an empty category for the listing to fill and returns it. Its title is the one
// loginItemFailure looks for, so the two texts must stay the same.
std::shared_ptr<CategoryInformation> loginItemCategory(const Feature& feature) {
    // The index is the number of categories already present, which is the position the new one
    // gets: 0 in an empty feature, 2 after two others.
    auto category = std::make_shared<CategoryInformation>(
        rawValue(CheckState::checked), static_cast<Int>(feature->categoryInfo.size()), "Login Item",
        platform::Image(), 0, kLoginItemDescription, rawValue(CategoryInfomationKind::Common),
        std::vector<URL>{}, std::vector<std::shared_ptr<FileInformation>>{}, feature, std::any(), 0,
        false);
    feature->categoryInfo.push_back(category);
    return category;
}

// The listing puts why it failed in place of the category's description.
std::string loginItemFailure(const FeatureInformation& feature) {
    // All three conditions are needed. An empty category that still has its standard description
    // means that there are no login items, which is no failure.
    for (const auto& c : feature.categoryInfo)
        if (c->title == "Login Item" && c->childrens.empty() &&
            c->description != kLoginItemDescription)
            return "login items not listed: " + c->description;
    // An empty text stands for success; the scan command tests for exactly that.
    return "";
}

const std::vector<PrivacyCleaner>& privacyCleaners() {
    return kPrivacyCleaners;
}

// The title must match exactly, including case. Null means that the category has no cleaner, so
// callers have to check; the pointer stays valid for as long as the program runs.
const PrivacyCleaner* privacyCleanerFor(const std::string& categoryTitle) {
    for (const auto& c : kPrivacyCleaners)
        if (categoryTitle == c.category) return &c;
    return nullptr;
}

std::map<MaintenanceService::MaintenanceSting, std::string> pluginDescriptions() {
    using Sting = MaintenanceService::MaintenanceSting;
    // The text under SafariExtensions is about preference panes, so go by the descriptions and not
    // by the key names when changing an entry.
    return {{Sting::SpotlightPlugins, "Importers that let Spotlight read more kinds of files"},
            {Sting::SafariExtensions, "Preference panes added to the system settings"},
            {Sting::InternetExtensions, "Plug-ins of web browsers"}};
}

const std::vector<Scanner>& scanners() {
    return kScanners;
}

// Matches the whole name only, without prefixes. The result points into the constant table and
// need not be freed; null means an unknown name.
const Scanner* scannerNamed(const std::string& name) {
    for (const auto& s : kScanners)
        if (name == s.name) return &s;
    return nullptr;
}

std::string scannerNames() {
    std::string names;
    for (size_t i = 0; i < kScanners.size(); ++i) {
        // The last name is joined with "or" and those before it with commas, so three names would
        // read "a, b or c". The first gets nothing in front.
        if (i > 0) names += i + 1 == kScanners.size() ? " or " : ", ";
        names += kScanners[i].name;
    }
    return names;
}

// Finds the feature by its number and makes sure it is of the scanner's type, so that a wrong
// number cannot send one scanner's results into another's feature. On failure the result is null
// and error holds the reason.
Feature scannerFeature(const Scanner& scanner, const Modules& modules, Int id, std::string* error) {
    auto feature = scanner.feature(modules, id);
    if (!feature) {
        *error = "the catalogue has no feature " + std::to_string(id);
        return nullptr;
    }
    // A catalogue without types is taken at its word.
    const std::string type = catalogueFeatureType(id);
    // Only a known type that differs is refused; an empty type passes.
    if (!type.empty() && type != scanner.featureType) {
        *error = "feature " + std::to_string(id) + " is a " + type + " feature; " + scanner.name +
                 " scans the " + scanner.featureType + " feature";
        return nullptr;
    }
    return feature;
}

// The size of an entry, or of what lies below it when it has none recorded. A group of size 0 with
// members of 4 and 6 bytes gives 10, while one recorded as 7 gives 7 without a look at its
// members.
Int64 entrySize(const FileInformation& entry) {
    if (entry.size > 0 || entry.childrens.empty()) return entry.size;
    Int64 sum = 0;
    for (const auto& c : entry.childrens)
        if (c) sum += entrySize(*c);
    return sum;
}

std::string scannerHelp(const Modules& modules) {
    std::string out = "Scanners, with their feature N in the catalogue:\n";
    for (const auto& s : kScanners) {
        std::string number = "-";
        for (const auto& m : modules)
            for (const auto& f : m->featureInfo)
                if (number == "-" && catalogueFeatureType(f->finderID()) == s.featureType)
                    number = std::to_string(f->finderID());
        std::string line = "  " + std::string(s.name);
        // Pads the name to column 16. resize would also cut a longer line, so a scanner name may
        // have at most 14 characters after the two leading blanks; the longest now, optimization,
        // has 12.
        line.resize(16, ' ');
        line += number;
        // Leaves six characters for the number, so one of up to five digits still has a blank
        // before the description.
        line.resize(22, ' ');
        out += line + s.about + "\n";
    }
    return out;
}

// Writes the settings of a run in the form of command options, for example "--path /a --path /b
// --min-size 512". Without folders and without a settings function the result is empty.
std::string scanSettings(const Scanner& scanner, const ScanOptions& options) {
    std::string out;
    for (const auto& folder : options.folders) {
        std::string path = folder.path();
        // Cuts the path to its length without the trailing slash, so "/a/b/" with 5 characters
        // becomes "/a/b" with 4.
        path.resize(platform::withoutTrailingSlash(path).size());
        out += (out.empty() ? "--path " : " --path ") + path;
    }
    if (scanner.settings) out += (out.empty() ? "" : " ") + scanner.settings(options);
    return out;
}

// The value is stored before it is checked, so after a refusal threshold may hold a number out of
// range and must not be used. Both ends of 0 to 36 are allowed.
std::optional<int> readThreshold(const std::function<std::optional<std::string>()>& next,
                                 std::optional<tessaly::Int>* threshold) {
    *threshold = parseInteger(next());
    // The test for a missing value has to come first, since the other two read the number.
    if (!*threshold || **threshold < 0 || **threshold > 36)
        return fail("--threshold needs a number from 0 to 36");
    return std::nullopt;
}

// Checked apart from readThreshold, which knows nothing of the scanner. A threshold that was not
// given is fine for every scanner.
std::optional<int> thresholdTaken(const Scanner& scanner, const std::optional<tessaly::Int>& threshold) {
    if (threshold && std::string(scanner.name) != "similar")
        return fail("--threshold is for the similar scanner only");
    return std::nullopt;
}

// Runs one scan to its end and returns what it reported. It has to be called on the main thread,
// because it turns the main loop itself and the callbacks are delivered there. The feature is
// filled in place and is not part of the returned report.
ScanReport runScan(const Scanner& scanner, const Feature& feature, const ScanOptions& options,
                   ProgressBar& bar) {
    platform::RunLoop& loop = platform::RunLoop::main();
    // The callbacks own what they write: a scan's progress timer may still fire after the scan
    // is done, while the command goes on running the main loop (a pause, a clean).
    auto out = std::make_shared<ScanReport>();
    ScanStart start;
    start.feature = feature;
    start.folders = options.folders;
    // Scanners of one folder read folder, those of several read folders; with none given, folder
    // keeps its default value.
    if (!options.folders.empty()) start.folder = options.folders.front();
    start.threshold = options.threshold;
    start.dispatch = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    // The bar's fraction: the larger of the scan's own and the share of the folder walked.
    struct Fraction {
        float reported = 0, known = 0;
    };
    // Shared for the same reason as the report: a callback that comes late still finds it alive.
    auto fraction = std::make_shared<Fraction>();
    std::shared_ptr<FolderShare> share;
    // Listing the folder beforehand costs time, so it is done only when a bar is shown and the
    // scanner's progress is to be judged by folder share.
    if (bar.shown() && scanner.moves == Scanner::Moves::byFolderShare &&
        !options.folders.empty()) {
        const std::string folder = options.folders.front().path();
        // The share is reckoned against the number of direct entries of the folder, hence the
        // listing just for its size.
        share = std::make_shared<FolderShare>(
            std::string(platform::withoutTrailingSlash(folder)),
            platform::FileManager::defaultManager()->contentsOfDirectory(folder, nullptr).size());
    }
    // Only a bar reads the items as they come: without one the walks build no path to report.
    if (bar.shown())
        start.progress = countedProgress(
            [&bar, share, fraction](const std::string& path, Int64 items, Int64 bytes) {
                if (share) {
                    fraction->known = share->reached(path);
                    // The bar is moved here only when the walked share is ahead of the scan's own
                    // figure. With 0.3 reported and 0.5 walked it shows 0.5, and a later report of
                    // 0.4 leaves it there through the max in showPercent.
                    if (fraction->known > fraction->reported) bar.setFraction(fraction->known);
                }
                bar.setItem(path, items, bytes);
            });
    start.showPercent = onMainThread(PercentCallback([out, &bar, fraction](float f) {
        // Every value is kept in order of arrival: the JSON lists them, and the wait for the last
        // tick looks at the final one.
        out->percent.push_back(f);
        fraction->reported = f;
        bar.setFraction(std::max(f, fraction->known));
    }));
    // A scan that reports no progress of its own: what its walks have yielded, as it grows.
    std::shared_ptr<platform::Timer> tallyTimer;
    if (bar.shown() && scanner.moves == Scanner::Moves::byWalks) {
        // Counting is switched on before the scan starts, so the first folders are included. The
        // timer then only reads the tally at the bar's own interval.
        platform::tallyWalks(true);
        tallyTimer = platform::Timer::scheduledRepeating(
            std::chrono::duration<double>(ProgressBar::kInterval).count(),
            [&bar](platform::Timer&) { showWalkTally(bar); });
    }
    start.singleDone = onMainThread(SingleDoneCallback([out](Int index, Int64 size) {
        out->singleDone.push_back({{"index", index}, {"size", size}});
    }));
    start.junkDone = onMainThread(JunkDoneCallback([out](const JunkResults& results) {
        // A scanner completes through this callback or through featureDone. Which one it was
        // decides later whether results by category or a single total are printed.
        out->junk = results;
        out->done = true;
    }));
    start.featureDone = onMainThread(FeatureDoneCallback([out](const Feature&, Int64 size) {
        out->total = size;
        out->done = true;
    }));

    std::shared_ptr<platform::Timer> stopTimer;
    // The time counts from before start is called. The timer captures the scanner by reference,
    // which the constant table allows, and everything else by value.
    if (options.stopAfter) {
        stopTimer = platform::Timer::scheduledOnce(
            *options.stopAfter,
            [&scanner, feature, out, featureDone = start.featureDone](platform::Timer&) {
                // A stop that comes after completion does not count, and for a scanner that does
                // not look at the stop the flag stays false, as its results are complete. The stop
                // itself is passed on in every case.
                if (!out->done) out->stopped = scanner.honoursStop;
                scanner.stop(feature, featureDone);
            });
    }
    // start may return at once and leave the work to other threads, or do it all before returning;
    // the loop below handles both, since it tests done. Its limit of 365 days merely stands for no
    // limit.
    scanner.start(start);
    // Every callback comes as a main-queue block: the loop sleeps until one does.
    loop.runUntil([&out] { return out->done; }, 365.0 * 24 * 3600,
                  platform::RunLoop::Watch::Posted);
    // The last progress tick follows the last step within a tick.
    if (options.waitForLastTick)
        loop.runUntil([&out] { return !out->percent.empty() && out->percent.back() == 1.0; }, 1.0,
                      platform::RunLoop::Watch::Posted);
    // Without this a stop timer that has not yet fired could go off later, while the command still
    // runs the main loop, and stop the feature again.
    if (stopTimer) stopTimer->invalidate();
    // This timer holds the bar by reference and repeats until it is invalidated, so it must not
    // outlast the scan.
    if (tallyTimer) tallyTimer->invalidate();
    // Returns a copy, so a tick that arrives afterwards changes only the shared report and not
    // what the caller is printing.
    return *out;
}

}  // namespace host
