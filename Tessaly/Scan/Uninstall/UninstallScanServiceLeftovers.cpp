// The applications never opened, and the leftovers of applications already removed.
#include <atomic>
#include <map>
#include <set>
#include <unordered_set>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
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

Categories UninstallScanService::getLeftoverAppPath(
    const std::shared_ptr<FeatureInformation>& featureInfo) {
    Categories result;
    if (!featureInfo) return result;
    std::set<std::string> installed;
    // Vendor folders that installed applications share, compared without case (folded).
    std::unordered_set<std::string> vendors;
    auto all = featureInfo->categoryInfo.empty() ? nullptr : featureInfo->categoryInfo.front();
    if (all && all->childrenCateogry) {
        for (const auto& app : *all->childrenCateogry) {
            if (!app || app->urls.empty()) continue;
            const URL& url = app->urls.front();
            if (auto bundle = platform::Bundle::bundleWithURL(url))
                if (auto id = bundle->bundleIdentifier()) {
                    installed.insert(*id);
                    if (auto v = vendorOf(*id); !v.empty()) vendors.insert(text::foldedCase(v));
                }
            auto values = url.resourceValues({platform::NSURLLocalizedNameKey});
            if (values && values->localizedName) {
                installed.insert(*values->localizedName);
                if (auto w = firstWord(*values->localizedName); !w.empty())
                    vendors.insert(text::foldedCase(w));
            }
        }
    }
    auto isVendorFolder = [&](const std::string& name, const std::string& path) {
        return !vendors.empty() && vendors.count(text::foldedCase(name)) && isFolder(path);
    };

    // Stems in the order of the common-path list, with their items.
    std::map<std::string, std::vector<URL>> items;
    for (const auto& path : getAllCommonPath()) {
        const std::string name = lastComponent(path);
        if (name.empty() || text::hasPrefix(name, "com.apple")) continue;
        if (sharedByOthers(path) || isVendorFolder(name, path)) continue;
        std::string stem = text::replaceAll(name, ".plist", "");
        items[stem].push_back(itemURL(path));
    }

    static const ResourceKeys keys = {
        platform::NSURLIsRegularFileKey, platform::NSURLEffectiveIconKey,
        platform::NSURLCreationDateKey, platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey};
    for (const auto& [stem, urls] : items) {
        if (installed.count(stem)) continue;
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
            auto entry = getFileInformationFromUrl(url, keys, category);
            if (!entry || entry->size <= 0) continue;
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
