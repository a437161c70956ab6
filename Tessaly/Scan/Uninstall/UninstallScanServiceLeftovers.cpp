// The applications never opened, and the leftovers of applications already removed.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_set>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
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

// The launchd jobs of the common folders that are installed, and the programs they run. A job
// whose program is there is installed; so is one whose list cannot be read or names its
// program otherwise than by an absolute path, as nothing tells it is not. What an installed
// job runs is installed with it. A maker's helper tool (a job named by a maker's key that runs
// a program of the helpers' folder) is an application's, and goes by its maker instead: it
// stays while an application of the maker, or one that names it as its helper, is installed.
struct InstalledJobs {
    std::set<std::string> jobs;
    std::set<std::string> programs;

    void look(const std::string& path) {
        const std::string folder = lastComponent(parentPath(path));
        if (folder != "LaunchAgents" && folder != "LaunchDaemons") return;
        if (!text::hasSuffix(text::foldedCase(path), ".plist")) return;
        std::optional<std::string> program = jobProgram(path);
        if (!program || program->front() != '/') {
            jobs.insert(path);
            return;
        }
        if (!tessaly::fileManager()->attributesOfItem(*program)) return;
        auto clean = cleanSpelling(*program);
        const std::string name = lastComponent(path);
        if (clean && parentPath(*clean) == kHelperToolsFolder &&
            !makerKey(name.substr(0, name.size() - 6)).empty())
            return;
        jobs.insert(path);
        if (clean) programs.insert(*clean);
    }
    bool installed(const std::string& path) const {
        return jobs.count(path) > 0 || programs.count(path) > 0;
    }
};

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
    // What the makers of installed applications name by their key ("com.microsoft.office.plist",
    // "com.docker.vmnetd"), and the helpers installed applications name, are theirs.
    std::set<std::string> makers, helpers;
    for (const auto& owner : owners->list()) {
        if (auto key = makerKey(owner.identifier); !key.empty()) makers.insert(std::move(key));
        for (const auto& label : owner.helpers) helpers.insert(text::foldedCase(label));
    }
    auto isMakers = [&](const std::string& name, const std::string& path) {
        std::string stem = text::foldedCase(comparable(name));
        if (text::hasSuffix(stem, ".plist")) stem.resize(stem.size() - 6);
        if (inJobFolder(path) && helpers.count(stem)) return true;
        return std::any_of(makers.begin(), makers.end(),
                           [&](const std::string& key) { return namedByMaker(path, key); });
    };

    const std::vector<std::string> common = getAllCommonPath();
    InstalledJobs jobs;
    for (const auto& path : common) jobs.look(path);
    // Stems in the order of the common-path list, with their items.
    std::map<std::string, std::vector<URL>> items;
    for (const auto& path : common) {
        const std::string name = lastComponent(path);
        if (trimmedName(name).empty() || isSystemItem(name) || productsOwn(path)) continue;
        // What lies in the shared folder is people's, not an application's.
        if (parentPath(path) == kSharedFolder) continue;
        if (jobs.installed(path) || isVendorFolder(name, path) || isMakers(name, path) ||
            owners->claimed(path))
            continue;
        std::string stem = text::replaceAll(name, ".plist", "");
        items[stem].push_back(itemURL(path));
    }

    static const ResourceKeys keys = {
        platform::NSURLIsRegularFileKey, platform::NSURLEffectiveIconKey,
        platform::NSURLCreationDateKey, platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey};
    for (const auto& [stem, urls] : items) {
        auto iconValues = urls.front().resourceValues({platform::NSURLEffectiveIconKey});
        if (!iconValues) continue;
        auto category = std::make_shared<CategoryInformation>(
            0, static_cast<Int>(result.size()), stem,
            iconValues->effectiveIcon.value_or(platform::Image()), 0, "",
            tessaly::rawValue(CategoryInfomationKind::App), std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 1, true);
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
