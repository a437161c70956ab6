// The applications never opened, and the leftovers of applications already removed.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_set>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/Text.h"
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

// Whether the copy at url was never opened (its metadata holds no last-used date).
bool neverUsed(const URL& url) {
    std::string output = TerminalUtils::runTerminal("/usr/bin/mdls", {url.path()});
    return !text::contains(output, "kMDItemLastUsedDate");
}

struct UnusedCheck {
    std::function<void(const Categories&)> finish;
    std::shared_ptr<platform::SerialGCDService> runner;
    size_t expected = 0;
    size_t counted = 0;  // touched only by tasks of runner
    Categories unused;   // likewise

    void report(const std::shared_ptr<UnusedCheck>& self,
                const std::shared_ptr<CategoryInformation>& category, bool isUnused) {
        platform::asyncRunRetrying(runner, [self, category, isUnused] {
            self->counted += 1;
            if (isUnused) self->unused.push_back(category);
            if (self->counted == self->expected && self->finish) self->finish(self->unused);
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
// job runs is installed with it.
struct InstalledJobs {
    std::set<std::string> jobs;
    std::set<std::string> programs;

    void look(const std::string& path) {
        const std::string folder = lastComponent(parentPath(path));
        if (folder != "LaunchAgents" && folder != "LaunchDaemons") return;
        if (!text::hasSuffix(text::foldedCase(path), ".plist")) return;
        platform::Error error;
        auto list = platform::readPlistFile(path, &error, platform::PlistLimits::outsideList());
        const platform::PlistDict* job = list ? list->asDict() : nullptr;
        std::optional<std::string> program;
        if (job) {
            if (const auto* p = job->find("Program"); p && p->asString()) {
                program = *p->asString();
            } else if (const auto* a = job->find("ProgramArguments"); a && a->asArray()) {
                const auto& arguments = *a->asArray();
                if (!arguments.empty() && arguments.front().asString())
                    program = *arguments.front().asString();
            }
        }
        if (!program || program->empty() || program->front() != '/') {
            jobs.insert(path);
            return;
        }
        if (!SuperScanService::fileManager()->attributesOfItem(*program)) return;
        jobs.insert(path);
        if (auto clean = cleanSpelling(*program)) programs.insert(*clean);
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
    return SuperScanService::fileManager()->fileExists(path, &isDirectory) && isDirectory;
}

}  // namespace

void UninstallScanService::getUnusedAppPath(const Categories& categoryInfos,
                                            std::function<void(const Categories&)> finish) {
    if (categoryInfos.empty()) {
        if (finish) finish({});
        return;
    }
    auto check = std::make_shared<UnusedCheck>();
    check->finish = std::move(finish);
    check->runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    check->expected = categoryInfos.size();
    for (const auto& category : categoryInfos) {
        platform::DispatchQueue::global().async([check, category] {
            // Without a bundle URL nothing tells whether it was used: it is not offered.
            bool isUnused =
                category && !category->urls.empty() && neverUsed(category->urls.front());
            if (category && category->childrenCateogry)
                for (const auto& copy : *category->childrenCateogry) {
                    if (!copy || copy->urls.empty()) continue;
                    // Every copy is asked, as a caller may watch the tool's runs.
                    if (!neverUsed(copy->urls.front())) isUnused = false;
                }
            check->report(check, category, isUnused);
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
        if (jobs.installed(path) || isVendorFolder(name, path) || owners->claimed(path)) continue;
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
