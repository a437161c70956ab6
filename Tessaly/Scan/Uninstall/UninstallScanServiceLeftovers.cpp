// The applications never opened, and the leftovers of applications already removed.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_set>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using namespace uninstall;
using platform::JThreadSatefy;
using Categories = std::vector<std::shared_ptr<CategoryInformation>>;
namespace text = platform::text;

constexpr const char* kMdls = "/usr/bin/mdls";

// What the metadata of one copy says: whether it was never opened, or why the tool gave no
// answer ("" when it did). A bundle gone since the scan has no metadata: never opened.
struct Asked {
    bool neverUsed = false;
    std::string failure;
};
Asked ask(const URL& url) {
    const TerminalUtils::Outcome outcome = TerminalUtils::run(kMdls, {url.path()});
    const std::string tool = kMdls;
    if (!outcome.launched) return {false, tool + " could not be started"};
    if (outcome.timedOut) return {false, TerminalUtils::timeoutText(tool)};
    if (outcome.status != 0 && tessaly::fileManager()->attributesOfItem(url.path()))
        return {false, tool + " ended with status " + std::to_string(outcome.status)};
    return {!text::contains(outcome.text, "kMDItemLastUsedDate"), ""};
}

struct UnusedCheck {
    std::function<void(const Categories&, const std::string&)> finish;
    std::shared_ptr<platform::SerialGCDService> runner;
    size_t expected = 0;
    size_t counted = 0;  // touched only by tasks of runner
    Categories unused;   // likewise
    std::string why;     // likewise: the first failure of the tool

    void report(const std::shared_ptr<UnusedCheck>& self,
                const std::shared_ptr<CategoryInformation>& category, bool isUnused,
                std::string failure) {
        platform::asyncRunRetrying(runner, [self, category, isUnused, failure] {
            self->counted += 1;
            if (isUnused) self->unused.push_back(category);
            if (self->why.empty()) self->why = failure;
            if (self->counted != self->expected || !self->finish) return;
            // A failure is no result: nothing is offered, and the reason goes with it.
            if (self->why.empty())
                self->finish(self->unused, "");
            else
                self->finish({}, self->why);
        });
    }
};

// The vendor part of a reverse-DNS identifier ("google" of com.google.Chrome).
std::string vendorOf(const std::string& identifier) {
    auto parts = text::split(identifier, ".");
    return parts.size() >= 2 ? parts[1] : std::string();
}

std::string firstWord(const std::string& name) {
    std::string trimmed = text::trimmingWhitespace(name);
    size_t space = trimmed.find_first_of(" \t");
    return space == std::string::npos ? trimmed : trimmed.substr(0, space);
}

// Names the system itself gives items of the common folders: never an application's leftover.
bool isSystemItem(const std::string& name) {
    return platform::isSystemOwnedName(name);
}

// The bare identifier an item's name reads as (a trailing ".plist" or other known extension
// and a leading "group." taken off), folded: "com.example.editor" of
// "com.example.Editor.savedState"; "" when the name is no bundle identifier of three
// components at least.
std::string identifierNamed(const std::string& name) {
    std::string stem = trimmedName(comparable(name));
    if (text::hasPrefix(stem, "group.")) stem = stem.substr(6);
    if (!readsLikeIdentifier(stem)) return "";
    stem = withoutKnownExtension(std::move(stem));
    return text::split(stem, ".").size() >= 3 ? text::foldedCase(stem) : "";
}

// The folded name equals `identifier` or begins with it and a separator.
bool namedAfterIdentifier(const std::string& folded, const std::string& identifier) {
    if (identifier.empty() || !text::hasPrefix(folded, identifier)) return false;
    if (folded.size() == identifier.size()) return true;
    const char next = folded[identifier.size()];
    return next == '.' || next == '-' || next == '_' || next == ' ';
}

// What the system's install history records of the applications it installed: their shown
// names and package identifiers (folded), from /Library/Receipts/InstallHistory.plist and the
// receipts folders. The system's own updates are not applications.
class InstallHistory {
  public:
    static InstallHistory read() {
        InstallHistory h;
        platform::PlistLimits limits = platform::PlistLimits::outsideList();
        limits.maxSourceBytes = size_t(16) << 20;
        limits.maxNodes = size_t(1) << 20;
        limits.maxBytes = size_t(64) << 20;
        auto list = platform::readPlistFile("/Library/Receipts/InstallHistory.plist", nullptr,
                                            limits);
        if (const auto* records = list ? list->asArray() : nullptr)
            for (const auto& value : *records) {
                const auto* record = value.asDict();
                if (!record) continue;
                if (const auto* process = record->find("processName");
                    process && process->asString() && *process->asString() == "softwareupdated")
                    continue;
                if (const auto* name = record->find("displayName"); name && name->asString())
                    h.add(*name->asString());
                if (const auto* ids = record->find("packageIdentifiers"); ids && ids->asArray())
                    for (const auto& id : *ids->asArray())
                        if (id.asString()) h.add(*id.asString());
            }
        auto fm = tessaly::fileManager();
        for (const auto& name : fm->contentsOfDirectory("/private/var/db/receipts"))
            for (const char* extension : {".plist", ".bom"})
                if (text::hasSuffix(name, extension))
                    h.add(name.substr(0, name.size() - std::string(extension).size()));
        for (const auto& name : fm->contentsOfDirectory("/Library/Receipts"))
            if (text::hasSuffix(name, ".pkg")) h.add(name.substr(0, name.size() - 4));
        return h;
    }
    bool records(const std::string& name) const {
        return names_.count(text::foldedCase(trimmedName(comparable(name)))) > 0;
    }
    // A package of the maker is recorded: what its jobs run may be the package's.
    bool recordsMaker(const std::string& key) const {
        return !key.empty() && std::any_of(names_.begin(), names_.end(), [&](const auto& n) {
                   return makerKey(n) == key;
               });
    }

  private:
    void add(const std::string& name) {
        std::string n = text::foldedCase(trimmedName(comparable(name)));
        if (!n.empty() && !text::hasPrefix(n, "com.apple.")) names_.insert(std::move(n));
    }
    std::set<std::string> names_;
};

// The launchd jobs of the common folders that are installed, and the programs they run. A job
// whose program is there is installed; so is one whose list cannot be read or names its
// program otherwise than by an absolute path, as nothing tells it is not. What an installed
// job runs is installed with it, and its label and its program's bundle claim what is named
// after them. A maker's helper tool (a job named by a maker's key that runs a program of the
// helpers' folder) goes by its maker instead; so does a job whose program lies in an
// application bundle that is not installed as an application and that no installed
// application claims as its helper (an updater left in ~/Library): its bundle goes with it.
struct InstalledJobs {
    std::set<std::string> jobs;
    std::set<std::string> programs;
    std::vector<std::string> claimants;          // folded labels and identifiers
    std::map<std::string, std::string> orphans;  // job -> its program's bundle

    void look(const std::string& path, const Owners& owners, const InstallHistory& history) {
        const std::string folder = lastComponent(parentPath(path));
        if (folder != "LaunchAgents" && folder != "LaunchDaemons") return;
        if (!text::hasSuffix(text::foldedCase(path), ".plist")) return;
        const std::string name = lastComponent(path);
        const std::string label = text::foldedCase(comparable(name.substr(0, name.size() - 6)));
        std::optional<std::string> program = jobProgram(path);
        if (!program || program->front() != '/') {
            jobs.insert(path);
            claimants.push_back(label);
            return;
        }
        if (!tessaly::fileManager()->attributesOfItem(*program)) return;
        auto clean = cleanSpelling(*program);
        if (clean && parentPath(*clean) == kHelperToolsFolder && !makerKey(label).empty()) return;
        if (clean)
            if (auto bundle = programBundle(*clean)) {
                if (!identifierNamed(name).empty() && !installedHelper(*bundle, owners) &&
                    !history.recordsMaker(makerKey(bundle->identifier)) &&
                    !history.recordsMaker(makerKey(label))) {
                    orphans[path] = bundle->path;
                    return;
                }
                claimants.push_back(text::foldedCase(bundle->identifier));
            }
        jobs.insert(path);
        claimants.push_back(label);
        if (clean) programs.insert(*clean);
    }
    bool installed(const std::string& path) const {
        return jobs.count(path) > 0 || programs.count(path) > 0;
    }
    // An installed job, or its program's bundle, claims the item by its name.
    bool claims(const std::string& path) const {
        const std::string name = text::foldedCase(comparable(lastComponent(path)));
        return std::any_of(claimants.begin(), claimants.end(), [&](const std::string& c) {
            return namedAfterIdentifier(name, c);
        });
    }

  private:
    // The bundle is an installed application, lies in one, or an installed one claims it.
    static bool installedHelper(const ProgramBundle& bundle, const Owners& owners) {
        return std::any_of(owners.list().begin(), owners.list().end(), [&](const Owner& o) {
            return o.path == bundle.path || helperOf(bundle, o);
        });
    }
};

// The item is a launchd job's list whose label is its name.
bool labelledJob(const std::string& path, const std::string& stem) {
    if (!inJobFolder(path) || !text::hasSuffix(text::foldedCase(path), ".plist")) return false;
    auto list = platform::readPlistFile(path, nullptr, platform::PlistLimits::outsideList());
    const auto* job = list ? list->asDict() : nullptr;
    const auto* label = job ? job->find("Label") : nullptr;
    return label && label->asString() && !label->asString()->empty() &&
           *label->asString() == stem;
}

// Why the last scan's list of applications cannot tell leftovers ("" when it can).
std::string incompleteList(const std::shared_ptr<FeatureInformation>& featureInfo,
                           const std::shared_ptr<const Owners>& owners) {
    if (!owners) return "no scan of the applications ended normally";
    auto all = featureInfo->categoryInfo.empty() ? nullptr : featureInfo->categoryInfo.front();
    if (owners->shown() == 0 || !all || !all->childrenCateogry || all->childrenCateogry->empty())
        return "no application is listed";
    return owners->incomplete();
}

bool isFolder(const std::string& path) {
    bool isDirectory = false;
    return tessaly::fileManager()->fileExists(path, &isDirectory) && isDirectory;
}

}  // namespace

void UninstallScanService::getUnusedAppPath(const Categories& categoryInfos,
                                            std::function<void(const Categories&)> finish) {
    getUnusedAppPathOrWhy(categoryInfos,
                          [finish = std::move(finish)](const Categories& list, const std::string&) {
                              if (finish) finish(list);
                          });
}

void UninstallScanService::getUnusedAppPathOrWhy(
    const Categories& categoryInfos,
    std::function<void(const Categories&, const std::string&)> finish) {
    if (categoryInfos.empty()) {
        if (finish) finish({}, "");
        return;
    }
    auto check = std::make_shared<UnusedCheck>();
    check->finish = std::move(finish);
    check->runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    check->expected = categoryInfos.size();
    for (const auto& category : categoryInfos) {
        platform::DispatchQueue::global().async([check, category] {
            // Without a bundle URL nothing tells whether it was used: it is not offered.
            bool isUnused = false;
            std::string failure;
            if (category && !category->urls.empty()) {
                Asked first = ask(category->urls.front());
                isUnused = first.neverUsed;
                failure = std::move(first.failure);
            }
            if (category && category->childrenCateogry)
                for (const auto& copy : *category->childrenCateogry) {
                    if (!copy || copy->urls.empty()) continue;
                    // Every copy is asked, as a caller may watch the tool's runs.
                    Asked asked = ask(copy->urls.front());
                    if (!asked.neverUsed) isUnused = false;
                    if (failure.empty()) failure = std::move(asked.failure);
                }
            check->report(check, category, isUnused, std::move(failure));
        });
    }
}

std::vector<std::string> UninstallScanService::getAllCommonPath() {
    std::vector<std::string> items = commonFolderItems();
    std::set<std::string> paths(items.begin(), items.end());
    return {paths.begin(), paths.end()};
}

std::string UninstallScanService::incompleteApplicationList(
    const std::shared_ptr<FeatureInformation>& featureInfo) {
    if (!featureInfo) return "no scan of the applications ended normally";
    return incompleteList(featureInfo, ownersOfLastScan(featureInfo));
}

Categories UninstallScanService::getLeftoverAppPath(
    const std::shared_ptr<FeatureInformation>& featureInfo) {
    Categories result;
    if (!featureInfo) return result;
    // Only a complete list of what is installed tells what is left over: an application it
    // lacks would have all its files offered.
    auto owners = ownersOfLastScan(featureInfo);
    if (!incompleteList(featureInfo, owners).empty()) return result;
    // Vendor folders that installed applications share, compared without case (folded).
    std::unordered_set<std::string> vendors;
    for (const auto& owner : owners->list()) {
        if (auto v = vendorOf(owner.identifier); !v.empty()) vendors.insert(text::foldedCase(v));
        if (!owner.names.empty())
            if (auto w = firstWord(owner.names.front()); !w.empty())
                vendors.insert(text::foldedCase(w));
    }
    auto isVendorFolder = [&](const std::string& name, const std::string& path) {
        return vendors.count(text::foldedCase(comparable(name))) && isFolder(path);
    };
    // The makers of installed applications, and the helpers they name as their own.
    std::set<std::string> makers, helpers;
    for (const auto& owner : owners->list()) {
        if (auto key = makerKey(owner.identifier); !key.empty()) makers.insert(std::move(key));
        for (const auto& label : owner.helpers) helpers.insert(text::foldedCase(label));
    }
    auto isHelpers = [&](const std::string& identifier) {
        return std::any_of(helpers.begin(), helpers.end(), [&](const std::string& label) {
            return namedAfterIdentifier(identifier, label);
        });
    };

    const InstallHistory history = InstallHistory::read();
    const std::vector<std::string> common = getAllCommonPath();
    InstalledJobs jobs;
    for (const auto& path : common) jobs.look(path, *owners, history);
    // What only an application leaves: its container and its saved state. A maker's item named
    // by an identifier is an application's only with such a trace (or a record of its
    // installation); otherwise it is the maker's own settings or helper.
    std::set<std::string> applicationTraces;
    for (const auto& path : common) {
        const std::string folder = lastComponent(parentPath(path));
        const std::string name = lastComponent(path);
        if ((folder == "Containers" && isFolder(path)) ||
            (folder == "Saved Application State" && text::hasSuffix(name, ".savedState")))
            if (auto id = identifierNamed(name); !id.empty()) applicationTraces.insert(id);
    }
    // Stems in the order of the common-path list, with their items; the stems of items that a
    // maker with another installed application may share.
    std::map<std::string, std::vector<URL>> items;
    std::set<std::string> makerShared;
    for (const auto& path : common) {
        const std::string name = lastComponent(path);
        if (trimmedName(name).empty() || isSystemItem(name) || productsOwn(path)) continue;
        // What lies in the shared folder is people's, not an application's.
        if (parentPath(path) == kSharedFolder) continue;
        if (jobs.installed(path) || jobs.claims(path) || isVendorFolder(name, path) ||
            owners->claimed(path))
            continue;
        std::string stem = text::replaceAll(name, ".plist", "");
        // Evidence that the item is some application's: its name is a bundle identifier or a
        // job's label, or the install history records an application of that very name.
        const std::string identifier = identifierNamed(name);
        if (!identifier.empty()) {
            if (isHelpers(identifier)) continue;
            // An application group's item is claimed as the identifier it names.
            if (text::hasPrefix(name, "group.") &&
                owners->claimed(platform::joinedPath(parentPath(path), name.substr(6))))
                continue;
            if (makers.count(makerKey(identifier))) {
                if (!applicationTraces.count(identifier) && !history.records(identifier))
                    continue;
                makerShared.insert(stem);
            }
        } else if (!labelledJob(path, stem) && !history.records(stem)) {
            continue;
        }
        auto& list = items[stem];
        list.push_back(itemURL(path));
        if (auto orphan = jobs.orphans.find(path); orphan != jobs.orphans.end())
            list.push_back(itemURL(orphan->second));
    }

    static const ResourceKeys keys = {
        platform::NSURLIsRegularFileKey, platform::NSURLEffectiveIconKey,
        platform::NSURLCreationDateKey, platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey};
    for (const auto& [stem, urls] : items) {
        auto iconValues = urls.front().resourceValues({platform::NSURLEffectiveIconKey});
        if (!iconValues) continue;
        auto category = std::make_shared<CategoryInformation>(
            tessaly::rawValue(CheckState::unchecked), static_cast<Int>(result.size()), stem,
            iconValues->effectiveIcon.value_or(platform::Image()), 0, "",
            tessaly::rawValue(CategoryInfomationKind::App), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 1, true);
        if (makerShared.count(stem)) category->description = kMakerShared;
        std::vector<std::shared_ptr<FileInformation>> entries;
        Int64 total = 0;
        for (const auto& url : urls) {
            const platform::ScanRecord stamp = stampOf(url.path());
            auto entry = getFileInformationFromUrl(url, keys, category);
            if (!entry || entry->size <= 0) continue;
            entry->scanRecord = stamp;
            if (entry->title.empty()) entry->title = url.lastPathComponent();
            if (entry->title.empty()) continue;
            total += entry->size;
            entries.push_back(std::move(entry));
        }
        if (entries.empty()) continue;
        category->childrens = std::move(entries);
        category->size = total;
        result.push_back(std::move(category));
    }
    return result;
}

}  // namespace tessaly
