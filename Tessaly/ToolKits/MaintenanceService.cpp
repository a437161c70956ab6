/*
 * Lists the plug-ins of three system folders and their " Disabled" twins, pairs installed helper
 * tools with their applications, and has the privileged helper delete or move plug-ins. The scan
 * turns files into entries grouped by category; cleaning and moving read those entries back and
 * send one dictionary keyed by path, so the answer can be matched to entries by path. Categories
 * and entries are changed only when a request has ended, and by what its outcome shows. Whether a
 * plug-in is enabled is not stored: it follows from the name of the folder it lies in.
 */
#include "Tessaly/ToolKits/MaintenanceService.h"

#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/ToolKits/MaintenanceRequest.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

namespace {

// The leading space belongs to the suffix: "Spotlight" becomes "Spotlight Disabled", and taking
// the suffix out again leaves "Spotlight" with no stray space.
constexpr const char* kDisabled = " Disabled";
constexpr const char* kOperationValue = "OperationValue";

struct PluginRow {
    const char* title;
    MaintenanceService::MaintenanceSting key;
};

// The order here fixes the order of the categories, and the row number also indexes kRowPercent. A
// new row therefore needs a further value there and a case in listRow, which gives an empty list
// for a key it does not handle.
const PluginRow kRows[] = {
    {"Spotlight Plugins", MaintenanceService::MaintenanceSting::SpotlightPlugins},
    {"Safari Extensions", MaintenanceService::MaintenanceSting::SafariExtensions},
    {"Internet Plugins", MaintenanceService::MaintenanceSting::InternetExtensions},
};

std::vector<URL> listRow(MaintenanceService& service, MaintenanceService::MaintenanceSting key) {
    switch (key) {
        case MaintenanceService::MaintenanceSting::SpotlightPlugins:
            return service.scanSpotlightExtension();
        // The SafariExtensions row is filled with preference panes, the contents of
        // /Library/PreferencePanes and its twin.
        case MaintenanceService::MaintenanceSting::SafariExtensions:
            return service.scanPreferenceExtension();
        case MaintenanceService::MaintenanceSting::InternetExtensions:
            return service.scanInternetPlugExtension();
    }
    return {};
}
// The nearest floats of 1/3, 2/3 and 1.
constexpr float kRowPercent[] = {1.0f / 3.0f, 2.0f / 3.0f, 1.0f};

// The name without its last extension; a name without a dot (or only a leading one) is kept.
std::string dropExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Something lies at the path (a dangling link too). An item that cannot be looked at counts
// as present: a name is only taken as free when the system says nothing is there.
bool itemPresent(const std::string& path) {
    platform::Error error;
    if (platform::FileManager::defaultManager()->attributesOfItem(path, &error)) return true;
    // ENOTDIR means that a parent of the path is not a folder, so nothing can lie there and the
    // item counts as gone. nameState reports the same answer as unknown, because such a path could
    // not receive an item either.
    return error.code != ENOENT && error.code != ENOTDIR;
}

enum class NameState { free, taken, unknown };

// A name is taken when lstat succeeds and free when it says nothing is there; any other
// answer (no search right on the twin, a name too long, a loop of links) leaves it unknown.
NameState nameState(const std::string& path, std::string* why) {
    platform::Error error;
    if (tessaly::fileManager()->attributesOfItem(path, &error)) return NameState::taken;
    if (error.code == ENOENT) return NameState::free;
    *why = "cannot look at " + path + ": " +
           (error.localizedDescription.empty() ? std::to_string(error.code)
                                               : error.localizedDescription);
    return NameState::unknown;
}

// Where the helper put the item: its own pick of a free name in the target's folder when it
// reports one under "ToPath", else the target asked for.
URL movedTo(const ExtensionMove& move, const std::optional<platform::PlistDict>& result) {
    // Each lookup yields null when the one before it found nothing or a value of another type, so
    // a reply without this path, or without a text "ToPath", ends at the requested target.
    const platform::PlistValue* item = result ? result->find(move.source.path()) : nullptr;
    const platform::PlistDict* entry = item ? item->asDict() : nullptr;
    const platform::PlistValue* to = entry ? entry->find("ToPath") : nullptr;
    const std::string* path = to ? to->asString() : nullptr;
    if (!path) return move.target;
    // A bare path does not say whether it names a folder, so that flag is taken over from the
    // target.
    URL picked = URL::fileURLWithPath(*path, move.target.hasDirectoryPath());
    // Only the last component may differ from what was asked. For the target "/Library/Spotlight
    // Disabled/Foo.mdimporter" a reported "0Foo.mdimporter" in the same folder is accepted, while
    // a path in another folder is ignored and the target stands.
    if (picked.deletingLastPathComponent().path() != move.target.deletingLastPathComponent().path())
        return move.target;
    return picked;
}

std::vector<ExtensionFinishItem> installFailItems(const std::vector<URL>& urls) {
    std::vector<ExtensionFinishItem> items;
    items.reserve(urls.size());
    for (const auto& url : urls)
        items.push_back({url, rawValue(HelperEventErrorID::DeleteError),
                         MaintenanceService::privilegeInstallFailText});
    return items;
}

using Categories = std::vector<std::shared_ptr<CategoryInformation>>;
// Category position -> (entry position, entry) of its selected entries, by position.
using Selection = std::map<size_t, std::map<size_t, std::shared_ptr<FileInformation>>>;

// Removes the given positions of a category's entries, from the highest down, and numbers the
// rest 0, 1, 2, ...; an entry no longer at its recorded position is left alone.
void prune(CategoryInformation& category,
           const std::map<size_t, std::shared_ptr<FileInformation>>& positions) {
    auto& list = category.childrens;
    // Erasing shifts the later entries down, so going backwards keeps the remaining positions
    // valid: with 1 and 3 selected, removing 3 first leaves 1 where it was, whereas removing 1
    // first would move the other to 2.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        if (it->first < list.size() && list[it->first] == it->second)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
    // Restores the rule set up by scanMaintenance that an entry's finder ID is its index in
    // childrens.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]) list[i]->setFinderID(static_cast<Int>(i));
}

// After a failure reply: an entry the list names with a status other than Success stays,
// unticked; any other selected entry goes only when nothing is left at its path.
void pruneAfterFailure(const Categories& cates, const Selection& selection,
                       const std::vector<ExtensionFinishItem>& items) {
    // Failures are matched by path, so two selected entries with the same path are treated alike.
    std::set<std::string> failed;
    for (const auto& item : items)
        if (item.status != rawValue(HelperEventErrorID::Success)) failed.insert(item.url.path());
    for (const auto& [i, positions] : selection) {
        // Collected first and removed in one call, because the recorded positions refer to the
        // list as it was before any removal.
        std::map<size_t, std::shared_ptr<FileInformation>> gone;
        for (const auto& [j, entry] : positions) {
            if (failed.count(entry->url.path())) {
                // cleanExtensionCategory takes checked entries only, so this one is left out of
                // the next request unless it is ticked again.
                setCheckState(*entry, CheckState::unchecked);
            } else if (!itemPresent(entry->url.path())) {
                gone.emplace(j, entry);
            }
        }
        if (!gone.empty()) prune(*cates[i], gone);
    }
}

// `noHelper` means that the Clean event was not sent, either for want of a proxy or because the
// helper failed the record check. `broken` means that it may have been carried out with no word of
// the result, so its empty item list must not be read as "nothing failed".
enum class Outcome { replied, noHelper, broken };
using CleanDone =
    std::function<void(Outcome outcome, bool ok, const std::vector<ExtensionFinishItem>& items)>;

// One Clean request of scanned items, each with its record; `done` also learns how it ended.
// Items without a record (`unrecorded`) are not sent and fail with the reason; nothing is sent
// to a helper that does not check records.
void sendClean(const std::vector<ScannedItemRequest>& items, const std::vector<URL>& unrecorded,
               CleanDone done) {
    std::vector<ExtensionFinishItem> refused;
    for (const auto& url : unrecorded)
        refused.push_back(
            {url, rawValue(HelperEventErrorID::DeleteError), noScanRecordText(url.path())});
    // Serves the failure lists only; the request itself is built from the paths and records in
    // `items`.
    std::vector<URL> sent;
    for (const auto& item : items) sent.push_back(URL::fileURLWithPath(item.path()));
    auto proxy = maintenance::getHelper();
    if (!proxy) {
        auto failed = installFailItems(sent);
        failed.insert(failed.end(), refused.begin(), refused.end());
        done(Outcome::noHelper, false, failed);
        return;
    }
    // The operation number and the items share one dictionary: OperationValue holds the number,
    // and beside it each path is a key whose value is the record entry for that item.
    platform::PlistDict eventDict;
    eventDict.set(kOperationValue, static_cast<Int64>(OptimizationService::OptimizationID::Clean));
    for (const auto& item : items) eventDict.set(item.path(), item.entry());
    // The reply, the break and the failed record check each have their own lambda and may be the
    // one to finish, so they share one callback instead of one of them owning it.
    auto shared = std::make_shared<CleanDone>(std::move(done));
    whenHelperChecksRecords(
        proxy,
        [proxy, shared, refused, eventDict = std::move(eventDict)]() mutable {
            // The dictionary is moved out here, which is why the enclosing lambda is mutable and
            // can send its contents just once.
            maintenance::send(
                proxy, std::move(eventDict),
                [shared, refused](bool ok, Int32, std::optional<platform::PlistDict> result) {
                    // The helper's list is read only after a failure. Items refused for lack of a
                    // record turn even a successful reply into a failure: with three items, one of
                    // them unrecorded, the helper may remove two and answer ok, yet the caller
                    // gets false and a list naming the third. pruneAfterFailure then drops the two
                    // whose paths are empty.
                    auto failed = ok ? std::vector<ExtensionFinishItem>{}
                                     : MaintenanceService::replyList(result);
                    failed.insert(failed.end(), refused.begin(), refused.end());
                    (*shared)(Outcome::replied, ok && refused.empty(), failed);
                },
                [shared] { (*shared)(Outcome::broken, false, {}); });
        },
        [shared, sent, refused](const std::string& why) {
            std::vector<ExtensionFinishItem> failed;
            for (const auto& url : sent)
                failed.push_back({url, rawValue(HelperEventErrorID::DeleteError), why});
            failed.insert(failed.end(), refused.begin(), refused.end());
            (*shared)(Outcome::noHelper, false, failed);
        });
}

}  // namespace

std::shared_ptr<MaintenanceService> MaintenanceService::shard() {
    // The language guarantees that a function-local static is initialised once, even when several
    // threads make the first call together.
    static const std::shared_ptr<MaintenanceService> instance =
        std::make_shared<MaintenanceService>();
    return instance;
}

// --- the plug-in scan ---

void MaintenanceService::scanMaintenance(const std::shared_ptr<FeatureInformation>& featureInfo,
                                         const std::map<MaintenanceSting, std::string>& cateDesc,
                                         ProgressCallback, PercentCallback showPercent,
                                         SingleDoneCallback, FeatureDoneCallback done,
                                         const std::shared_ptr<platform::SerialGCDService>&) {
    LogService::shard().log(LogService::LogLevel::Info, "MaintenanceService Start");
    // Starting empty makes a repeated scan replace the earlier categories, and lets the running
    // size serve as the position handed to each new category: 0, 1, 2.
    featureInfo->categoryInfo.clear();
    const SuperScanService::ResourceKeys keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey};
    auto service = shard();
    for (size_t row = 0; row < std::size(kRows); ++row) {
        // A key without a description is not an error; its category gets an empty text.
        auto found = cateDesc.find(kRows[row].key);
        auto cate = std::make_shared<CategoryInformation>(
            rawValue(CheckState::checked), static_cast<Int>(featureInfo->categoryInfo.size()),
            kRows[row].title, platform::Image(), 0, found == cateDesc.end() ? "" : found->second,
            rawValue(CategoryInfomationKind::Common), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 0, false);
        for (const auto& url : listRow(*service, kRows[row].key)) {
            auto entry = SuperScanService::getFileInformationFromUrl(url, keys);
            // Skipped before the size and the finder ID are taken, so the IDs stay without gaps:
            // if the second of three URLs yields no entry, the other two get 0 and 1.
            if (!entry) continue;
            cate->size += entry->size;
            entry->setFinderID(static_cast<Int>(cate->childrens.size()));
            entry->attachInformation = switchText(url);
            entry->setParentCategoryInfo(cate);
            cate->childrens.push_back(std::move(entry));
        }
        featureInfo->categoryInfo.push_back(cate);
        // Reported after the row has been stored, so the value 1 comes when all three categories
        // are in the feature.
        if (showPercent) showPercent(kRowPercent[row]);
    }
    LogService::shard().log(LogService::LogLevel::Info, "MaintenanceService Finish");
    if (done) done(featureInfo, 0);
}

std::vector<URL> MaintenanceService::getFileUseEnumerator(const URL& path) {
    auto enumerator = platform::FileManager::defaultManager()->enumerator(
        path, {},
        platform::skipsHiddenFiles | platform::skipsPackageDescendants |
            platform::skipsSubdirectoryDescendants);
    // Without an enumerator the folder counts as empty, so listPlugins still returns what the
    // other folder of the pair holds.
    if (!enumerator) return {};
    std::set<URL> found;
    while (auto url = enumerator->nextObject()) found.insert(*url);
    return {found.begin(), found.end()};
}

std::vector<URL> MaintenanceService::listPlugins(const char* folder, const char* suffix) {
    std::set<URL> found;
    // Both folders are read into one set, so enabled and disabled plug-ins come back together. A
    // caller tells them apart by the parent folder, as switchText does.
    for (const auto& base : {std::string(folder), std::string(folder) + kDisabled})
        for (const auto& url : getFileUseEnumerator(URL::fileURLWithPath(base, true)))
            if (platform::text::hasSuffix(url.lastPathComponent(), suffix)) found.insert(url);
    return {found.begin(), found.end()};
}

std::vector<URL> MaintenanceService::scanSpotlightExtension() {
    return listPlugins("/Library/Spotlight", "mdimporter");
}

std::vector<URL> MaintenanceService::scanPreferenceExtension() {
    return listPlugins("/Library/PreferencePanes", "prefPane");
}

std::vector<URL> MaintenanceService::scanInternetPlugExtension() {
    return listPlugins("/Library/Internet Plug-Ins", "plugin");
}

// Looks at the direct parent alone: "/Library/Spotlight/Foo.mdimporter" gives "Start" and
// "/Library/Spotlight Disabled/Foo.mdimporter" gives "Close". The test has to stay the same as the
// one in switchTarget, or the text would disagree with the direction of the move.
std::string MaintenanceService::switchText(const URL& item) {
    return platform::text::contains(item.deletingLastPathComponent().lastPathComponent(), kDisabled)
               ? "Close"
               : "Start";
}

// --- helper tools ---

void MaintenanceService::scanHelperTool(std::function<void(const HelperToolResult&)> finish) {
    // The background block holds the shared instance and not `this`, so it does not depend on the
    // lifetime of the object the call was made on.
    auto self = shard();
    platform::DispatchQueue::global().async([self, finish = std::move(finish)] {
        std::map<std::string, URL> plists;
        for (const char* folder : {"/Library/LaunchDaemons", "/Library/LaunchDaemons Disabled"})
            for (const auto& url : self->getFileUseEnumerator(URL::fileURLWithPath(folder, true))) {
                std::string name = url.lastPathComponent();
                if (!platform::text::hasSuffix(name, "plist")) continue;
                // Two extensions are dropped so that the key equals the identifier derived from
                // the tool below: "org.sample.App.Helper.plist" becomes "org.sample.App.Helper"
                // and then "org.sample.App". When two lists reduce to the same key the later one
                // stays, and the disabled folder is read second.
                plists[dropExtension(dropExtension(name))] = url;
            }
        std::set<URL> tools;
        for (const char* folder :
             {"/Library/PrivilegedHelperTools", "/Library/PrivilegedHelperTools Disabled"})
            for (const auto& url : self->getFileUseEnumerator(URL::fileURLWithPath(folder, true)))
                tools.insert(url);

        // Asks the Spotlight index for application bundles, one path to a line, which finds them
        // outside the usual folders too. The call hands back the whole output, so this thread
        // waits for the command to end.
        std::string output = TerminalUtils::runTerminal(
            "/usr/bin/mdfind", {"kMDItemContentType=com.apple.application-bundle"});
        std::unordered_map<std::string, std::vector<URL>> apps;
        for (const auto& line : platform::text::split(output, "\n")) {
            URL url = URL::fileURLWithPath(line);
            auto bundle = platform::Bundle::bundleWithURL(url);
            auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
            // A line that leads to no bundle, or to one without an identifier, has nothing to be
            // matched by.
            if (!identifier) continue;
            apps[*identifier].push_back(url);
        }

        HelperToolResult result;
        for (const auto& tool : tools) {
            // One extension is dropped here, against two for the launchd list: the tool
            // "org.sample.App.Helper" belongs to the application "org.sample.App". A tool whose
            // shortened name is no application's identifier is left out of the result.
            std::string identifier = dropExtension(tool.lastPathComponent());
            auto app = apps.find(identifier);
            if (app == apps.end()) continue;
            std::vector<URL> value{tool};
            // An entry in `apps` comes into being only through a push_back, so front() has an
            // element. Taking the smallest path makes the choice among several copies of an
            // application independent of the order of the command's output.
            const URL* first = &app->second.front();
            for (const auto& candidate : app->second)
                if (candidate.path() < first->path()) first = &candidate;
            // The positions carry the meaning: the tool at 0, the application at 1, and the
            // launchd list at 2 only when there is one, so a reader must check the size before
            // using the third.
            value.push_back(*first);
            if (auto plist = plists.find(identifier); plist != plists.end())
                value.push_back(plist->second);
            // Tools that reduce to the same identifier share one key, and the last in the set's
            // order remains.
            result[identifier] = std::move(value);
        }
        finish(result);
    });
}

// --- removal ---

std::vector<ExtensionFinishItem> MaintenanceService::replyList(
    const std::optional<platform::PlistDict>& result) {
    std::vector<ExtensionFinishItem> items;
    if (!result) return items;
    // A value of another shape is passed over, not turned into a failure, so absence from this
    // list does not prove success. That is why pruneAfterFailure also looks at the disk before it
    // drops an entry.
    for (const auto& [path, value] : *result) {
        const platform::PlistDict* item = value.asDict();
        if (!item) continue;
        const platform::PlistValue* desc = item->find("DeleteDesc");
        const std::string* text = desc ? desc->asString() : nullptr;
        if (!text) continue;
        const platform::PlistValue* status = item->find("DeleteStatus");
        const Int64* number = status ? status->asInteger() : nullptr;
        if (!number) continue;
        items.push_back({URL::fileURLWithPath(path), static_cast<Int>(*number), *text});
    }
    return items;
}

void MaintenanceService::cleanExtensions(const std::vector<URL>& cleanPaths,
                                         ExtensionFinishCallback finish) {
    // Paths named by the caller: each is recorded as it is now, so the helper removes what was
    // named, not whatever is put there before it acts.
    std::vector<ScannedItemRequest> items;
    std::vector<URL> unrecorded;
    std::set<URL> seen;
    for (const auto& url : cleanPaths) {
        // A URL given twice is recorded, sent and reported once.
        if (!seen.insert(url).second) continue;
        auto request = ScannedItemRequest::make(url.path(), scanRecordOfListed(url));
        if (request)
            items.push_back(std::move(*request));
        else
            unrecorded.push_back(url);
    }
    // The outcome is dropped because there are no entries to update here; a broken connection
    // reaches the caller as false with an empty list.
    sendClean(items, unrecorded,
              [finish = std::move(finish)](Outcome, bool ok,
                                           const std::vector<ExtensionFinishItem>& failed) {
                  finish(ok, failed);
              });
}

void MaintenanceService::cleanExtensionCategory(const Categories& cates,
                                                ExtensionFinishCallback finish) {
    // Keyed by path, so a plug-in that several entries describe is sent once.
    std::map<std::string, ScannedItemRequest> items;
    std::set<URL> unrecorded;
    Selection selection;
    for (size_t i = 0; i < cates.size(); ++i) {
        if (!cates[i]) continue;
        const auto& list = cates[i]->childrens;
        for (size_t j = 0; j < list.size(); ++j) {
            if (!list[j] || checkState(*list[j]) != CheckState::checked) continue;
            // Stored before the test for a repeated path, so that each selected entry for that
            // path is pruned or unticked afterwards, although only the first contributes a
            // request.
            selection[i][j] = list[j];
            const std::string path = list[j]->url.path();
            if (items.count(path)) continue;
            if (auto request = ScannedItemRequest::make(path, list[j]->scanRecord))
                items.emplace(path, std::move(*request));
            else
                unrecorded.insert(list[j]->url);
        }
    }
    std::vector<ScannedItemRequest> sent;
    for (auto& [path, request] : items) sent.push_back(std::move(request));
    // The copied vector and selection share ownership of the categories and entries, which keeps
    // them alive until the answer arrives.
    sendClean(sent, {unrecorded.begin(), unrecorded.end()},
              [cates, selection, finish = std::move(finish)](
                  Outcome outcome, bool ok, const std::vector<ExtensionFinishItem>& failed) {
                  // Without a helper every item is named as failed, so nothing goes; after a
                  // break nothing is known of what went.
                  if (ok)
                      for (const auto& [i, positions] : selection) prune(*cates[i], positions);
                  else if (outcome != Outcome::broken)
                      pruneAfterFailure(cates, selection, failed);
                  // Called after the pruning, so the caller finds the lists and finder IDs already
                  // up to date.
                  finish(ok, failed);
              });
}

// --- disabling and enabling ---

std::optional<URL> MaintenanceService::switchTarget(const URL& source, std::string* why) {
    // Gives nameState and the bound check a string to write to, so neither has to test for null.
    std::string ignored;
    if (!why) why = &ignored;
    const URL folder = source.deletingLastPathComponent();
    const std::string itemName = source.lastPathComponent();
    const std::string folderName = folder.lastPathComponent();
    const URL grandparent = folder.deletingLastPathComponent();
    // Slashes are taken out so that the new name stays a single component below the grandparent.
    std::string newName = platform::text::replaceAll(folderName, "/", "");
    // The folder name decides the direction: "Spotlight" leads to "Spotlight Disabled", and
    // "Spotlight Disabled" leads back to "Spotlight".
    if (platform::text::contains(folderName, kDisabled))
        newName = platform::text::replaceAll(newName, kDisabled, "");
    else
        newName += kDisabled;
    const URL targetFolder = grandparent.appendingPathComponent(newName, true);
    const bool isDirectory = source.hasDirectoryPath();
    URL candidate = targetFolder.appendingPathComponent(itemName, isDirectory);
    // Round 0 tries the plain name, round 1 tries "0Foo", and round n tries the name with n - 1 in
    // front. With the bound at 1000 the last name tried is "999Foo", which makes 1001 lookups
    // before giving up.
    for (Int counter = 0;; ++counter) {
        switch (nameState(candidate.path(), why)) {
            case NameState::free:
                return candidate;
            // Ends the search at once, with the reason already written by nameState; a name that
            // cannot be checked is neither used nor skipped.
            case NameState::unknown:
                return std::nullopt;
            case NameState::taken:
                // Leaves the switch and not the loop, so control goes on to the bound check and
                // the next name.
                break;
        }
        if (counter >= switchNameBound) {
            *why = "no free name for " + itemName + " in " + targetFolder.path();
            return std::nullopt;
        }
        candidate =
            targetFolder.appendingPathComponent(std::to_string(counter) + itemName, isDirectory);
    }
}

void MaintenanceService::addToEventDict(const URL& file, const URL& toPath,
                                        platform::PlistDict& eventDict,
                                        const ScannedItemRequest* scanned) {
    platform::PlistDict entry;
    if (scanned)
        entry = scanned->entry();
    else
        entry.set(platform::kNamedByUserKey, platform::PlistValue(true));
    // Has to follow the assignment above, which replaces the whole dictionary and would discard a
    // "ToPath" set earlier.
    entry.set("ToPath", toPath.path());
    eventDict.set(file.path(), std::move(entry));
}

void MaintenanceService::moveExtensionCategory(const std::shared_ptr<FileInformation>& file,
                                               ExtensionFinishCallback finish) {
    // With no entry there is no URL to name, so the failure comes with an empty list.
    if (!file) {
        finish(false, {});
        return;
    }
    std::string why;
    auto target = switchTarget(file->url, &why);
    if (!target) {
        finish(false, {{file->url, rawValue(HelperEventErrorID::MoveFail), why}});
        return;
    }
    // Passing the entry along is what makes moveExtension send its scan record and later update
    // its url. The target was free when looked up, but may be taken by the time the helper acts;
    // movedTo then picks up the name the helper reports.
    moveExtension({{file->url, *target, file}}, std::move(finish));
}

void MaintenanceService::moveExtension(const std::vector<ExtensionMove>& pathDict,
                                       ExtensionFinishCallback finish) {
    // A scanned plug-in moves with its record, so only through a helper that checks it; a path
    // given without an entry is the user's own and says so. A scanned one without a record is
    // not sent: nothing could tell the helper whether what lies at its path is what was scanned.
    bool scanned = false;
    std::vector<ExtensionFinishItem> refused;
    std::vector<ExtensionMove> sent;
    platform::PlistDict eventDict;
    eventDict.set(kOperationValue, static_cast<Int64>(OptimizationService::OptimizationID::Move));
    for (const auto& move : pathDict) {
        if (!move.entry) {
            addToEventDict(move.source, move.target, eventDict, nullptr);
        } else if (auto request =
                       ScannedItemRequest::make(move.source.path(), move.entry->scanRecord)) {
            scanned = true;
            addToEventDict(move.source, move.target, eventDict, &*request);
        } else {
            refused.push_back({move.source, rawValue(HelperEventErrorID::MoveFail),
                               noScanRecordText(move.source.path())});
            continue;
        }
        // `sent` mirrors exactly the moves placed in eventDict, and the endings below use it to
        // name failures and to update entries.
        sent.push_back(move);
    }
    // Ends early when each move was refused, without asking for a helper, which could involve the
    // user. An empty pathDict does not stop here, as it has no refusals to report.
    if (sent.empty() && !refused.empty()) {
        finish(false, refused);
        return;
    }
    auto proxy = maintenance::getHelper();
    if (!proxy) {
        std::vector<URL> sources;
        for (const auto& move : sent) sources.push_back(move.source);
        auto failed = installFailItems(sources);
        failed.insert(failed.end(), refused.begin(), refused.end());
        finish(false, failed);
        return;
    }
    auto shared = std::make_shared<ExtensionFinishCallback>(std::move(finish));
    // Either called directly or handed to the record check, never both, as the dictionary moved
    // out of it can be sent only once.
    auto sendMove = [proxy, shared, sent, refused, eventDict = std::move(eventDict)]() mutable {
        maintenance::send(
            proxy, std::move(eventDict),
            [shared, sent, refused](bool ok, Int32, std::optional<platform::PlistDict> result) {
                // Without success no entry is touched; the caller gets the helper's list followed
                // by the moves that were refused before sending.
                if (!ok) {
                    auto failed = replyList(result);
                    failed.insert(failed.end(), refused.begin(), refused.end());
                    (*shared)(false, failed);
                    return;
                }
                for (const auto& move : sent) {
                    // A path the user named has no entry to bring up to date.
                    if (!move.entry) continue;
                    const URL moved = movedTo(move, result);
                    move.entry->url = moved;
                    // Recomputed from the new location, so an entry moved from "Spotlight" to
                    // "Spotlight Disabled" changes from "Start" to "Close".
                    move.entry->attachInformation = switchText(moved);
                }
                (*shared)(refused.empty(), refused);
            },
            [shared, refused] { (*shared)(false, refused); });
    };
    // The moves travel in one dictionary, so a single scanned one sends the whole request through
    // the check; only a request made up of user-named paths goes straight out.
    if (!scanned) {
        sendMove();
        return;
    }
    // If the check fails nothing has been moved, so each move in `sent` is reported with the
    // check's reason while the refused ones keep their own. Moves pass their own required helper
    // version, whereas sendClean relies on the default.
    whenHelperChecksRecords(
        proxy, std::move(sendMove),
        [shared, sent, refused](const std::string& why) {
            std::vector<ExtensionFinishItem> failed;
            for (const auto& move : sent)
                failed.push_back({move.source, rawValue(HelperEventErrorID::MoveFail), why});
            failed.insert(failed.end(), refused.begin(), refused.end());
            (*shared)(false, failed);
        },
        recordCheckingMoveHelperVersion);
}

}  // namespace tessaly
