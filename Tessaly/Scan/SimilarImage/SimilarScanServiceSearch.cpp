// The near-match grouping that ends a similar-image scan: band tables first, the older BK-tree
// for small scans, and the image keys of several files when nothing else matched.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/NoFollow.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/SimilarImage/SimilarDetail.h"
#include "Tessaly/Tree/BKTreeService.h"
#include "Tessaly/Tree/LSHService.h"
#include "Tessaly/Tree/OldBKTreeService.h"

namespace tessaly {
namespace similar_detail {
namespace {

using URL = platform::URL;
using Nodes = std::vector<SimilarNodePtr>;
using Group = std::shared_ptr<FileInformation>;

constexpr Int kChunk = 100;
constexpr Int kGrayTolerance = 10;
constexpr size_t kTreePassBelow = 100;

const std::vector<platform::URLResourceKey>& memberKeys() {
    static const std::vector<platform::URLResourceKey> keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey};
    return keys;
}

bool greaterPath(const SimilarNodePtr& a, const SimilarNodePtr& b) {
    return a->url.path() > b->url.path();
}

Group makeGroup(const std::shared_ptr<CategoryInformation>& allCategory, const std::string& title) {
    return std::make_shared<FileInformation>(
        0, static_cast<Int>(allCategory->childrens.size()), allCategory->finderID(), title,
        platform::Image(), 0, platform::Date::now(), URL::fileURLWithPath(""), "", true, true,
        std::any(), std::vector<std::shared_ptr<FileInformation>>{}, nullptr,
        rawValue(FilesKind::File), 1, nullptr);
}

void addToFileInforamtion(const SimilarNodePtr& node, const URL& path, const Group& group,
                          const Stamps& stamps) {
    // Only a regular file is a member, and a clean removes it only while it is still the file
    // discovery saw (seen here when the caller brought its own table).
    auto status = platform::statNoFollow(path.path());
    if (!status || !status->isRegular()) return;
    auto member = SuperScanService::getFileInformationFromUrl(path, memberKeys());
    if (!member) return;
    auto seen = stamps.find(path.path());
    member->scanRecord = seen != stamps.end() ? seen->second : platform::scanRecordOf(*status);
    member->attachInformation = node;
    member->levelInt = 2;
    member->setFinderID(static_cast<Int>(group->childrens.size()));
    member->setParentFileInfo(group);
    group->size += member->size;
    group->childrens.push_back(member);
}

bool lesserPath(const std::shared_ptr<FileInformation>& a,
                const std::shared_ptr<FileInformation>& b) {
    return a->url.path() < b->url.path();
}

// Members in path order: the first is the one a clean keeps, and the group is named after it.
void membersInPathOrder(const Group& group) {
    std::stable_sort(group->childrens.begin(), group->childrens.end(), lesserPath);
    for (std::size_t i = 0; i < group->childrens.size(); ++i)
        group->childrens[i]->setFinderID(static_cast<Int>(i));
}

// A group of two or more joins the result, its members in path order and titled by the first;
// false when it does not.
template <class TitleOf>
bool keepIfPair(const std::shared_ptr<CategoryInformation>& allCategory, const Group& group,
                TitleOf titleOf) {
    if (group->childrens.size() < 2) return false;
    membersInPathOrder(group);
    group->title = titleOf(*group->childrens.front());
    allCategory->childrens.push_back(group);
    return true;
}

// The groups in the path order of their first members, numbered so.
void groupsInPathOrder(const std::shared_ptr<CategoryInformation>& allCategory) {
    auto& groups = allCategory->childrens;
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a->childrens.empty() || b->childrens.empty()) return !a->childrens.empty();
        return lesserPath(a->childrens.front(), b->childrens.front());
    });
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i]->setFinderID(static_cast<Int>(i));
}

const SimilarNodePtr* nodeOf(const FileInformation& member) {
    return std::any_cast<SimilarNodePtr>(&member.attachInformation);
}

// Representatives and their members in path order, greatest first, so a run's groups do not
// depend on hash order.
std::vector<std::pair<SimilarNodePtr, Nodes>> orderedResult(const LSHService::SearchResult& found) {
    std::vector<std::pair<SimilarNodePtr, Nodes>> out;
    for (const auto& [rep, rest] : found) {
        Nodes members(rest.begin(), rest.end());
        std::sort(members.begin(), members.end(), greaterPath);
        out.emplace_back(rep, std::move(members));
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return greaterPath(a.first, b.first); });
    return out;
}

// The first pass: one group per representative of members within the threshold, not yet taken.
// Members the representative's gray values turn away are near it all the same: the first of
// them seeds the next group among them, and so on until none is left. A picture that ends in
// no group (its group kept it alone) is not taken: it may still join a later group it matches.
template <class ShownURL>
void firstPass(const LSHService::SearchResult& found,
               const std::shared_ptr<CategoryInformation>& allCategory, const Stamps& stamps,
               Int valuethreshold, ShownURL shown) {
    auto pathTitle = [](const FileInformation& first) { return first.url.path(); };
    for (const auto& [rep, members] : orderedResult(found)) {
        if (!shown(rep)) continue;
        SimilarNodePtr seed = rep;
        Nodes pool = members;
        while (seed) {
            auto group = makeGroup(allCategory, "");
            Nodes taken, rest;
            if (!seed->similarHadChoose) {
                addToFileInforamtion(seed, *shown(seed), group, stamps);
                seed->similarHadChoose = true;
                taken.push_back(seed);
            }
            for (const auto& m : pool) {
                auto url = shown(m);
                if (!url || m->similarHadChoose) continue;
                const Int d1 =
                    BKTreeService::calculateGrayHamming(seed->fingerprint, m->fingerprint, 0);
                const Int d2 = BKTreeService::calculateGrayHamming(seed->grayData, m->grayData,
                                                                   kGrayTolerance);
                if (d1 > valuethreshold || d2 > valuethreshold) {
                    rest.push_back(m);
                    continue;
                }
                addToFileInforamtion(m, *url, group, stamps);
                m->similarHadChoose = true;
                taken.push_back(m);
            }
            if (!keepIfPair(allCategory, group, pathTitle))
                for (const auto& n : taken) n->similarHadChoose = false;
            seed = rest.empty() ? nullptr : rest.front();
            pool.assign(rest.begin() + (rest.empty() ? 0 : 1), rest.end());
        }
    }
}

std::string keyWithoutExtension(const std::string& path) {
    const URL url = URL::fileURLWithPath(path);
    const std::string ext = url.pathExtension();
    if (ext.empty()) return path;
    return path.substr(0, path.size() - ext.size() - 1);
}

std::string keyLastComponent(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// A group named after an image key shows one name: a picture's key is its path, a library
// picture's runs the names of a master and its derivatives together, so that one shows the file
// name of the image's first file.
std::string titleOf(const std::string& key, const SimilarScanService::ImageTable& resultDict) {
    if (!key.empty() && key.front() == '/') return keyLastComponent(key);
    auto files = resultDict.find(key);
    if (files == resultDict.end() || files->second.empty()) return keyLastComponent(key);
    return files->second.front().lastPathComponent();
}

void treePass(const std::shared_ptr<CategoryInformation>& allCategory, const Nodes& resultSet,
              const SimilarScanService::ImageTable& resultDict, const Stamps& stamps,
              Int valuethreshold) {
    allCategory->childrens.clear();
    OldBKTreeService tree;
    std::map<std::string, SimilarNodePtr> byKey;
    std::map<std::string, SimilarNodePtr> byPath;
    for (const auto& node : resultSet) {
        byKey[node->name] = node;
        byPath[node->url.path()] = node;
        tree.put(node->fingerprint, node->url.path());
    }
    auto titleOfFirst = [&](const FileInformation& first) {
        const SimilarNodePtr* node = nodeOf(first);
        return node && *node ? titleOf((*node)->name, resultDict) : first.url.lastPathComponent();
    };
    // A picture one query's group took is not listed by a later one. Which query takes it then
    // depends on their order, so they go in path order, not in the order the fingerprints
    // happened to finish.
    std::set<std::string> taken;
    Nodes queries = resultSet;
    std::stable_sort(queries.begin(), queries.end(), greaterPath);
    for (const auto& node : queries) {
        // Flat and smooth pictures share fingerprints without looking alike: the gray values
        // must be near the query's too, as in the first pass. A picture that fails that, or
        // whose group ends alone, is not taken and may still seed or join a later group.
        std::vector<std::string> paths;
        tree.within(node->fingerprint, valuethreshold, [&](const std::string& p) {
            if (taken.count(p)) return;
            auto it = byPath.find(p);
            if (it == byPath.end() ||
                BKTreeService::calculateGrayHamming(node->grayData, it->second->grayData,
                                                    kGrayTolerance) > valuethreshold)
                return;
            paths.push_back(p);
        });
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        if (paths.size() < 2) continue;
        auto group = makeGroup(allCategory, "");
        for (const auto& p : paths) {
            auto it = byKey.find(keyWithoutExtension(p));
            if (it != byKey.end()) {
                addToFileInforamtion(it->second, URL::fileURLWithPath(p), group, stamps);
                continue;
            }
            // A library picture is keyed by its name, not its path: it joins through the node
            // that carries the path, shown by its image's first file as the first pass does.
            auto byUrl = byPath.find(p);
            if (byUrl == byPath.end()) continue;
            auto files = resultDict.find(byUrl->second->name);
            if (files == resultDict.end() || files->second.empty()) continue;
            addToFileInforamtion(byUrl->second, files->second.front(), group, stamps);
        }
        if (keepIfPair(allCategory, group, titleOfFirst)) taken.insert(paths.begin(), paths.end());
    }
}

void keysOfSeveralFiles(const std::shared_ptr<CategoryInformation>& allCategory,
                        const Nodes& resultSet, const SimilarScanService::ImageTable& resultDict,
                        const Stamps& stamps) {
    for (const auto& node : resultSet) {
        auto files = resultDict.find(node->name);
        if (files == resultDict.end() || files->second.size() < 2) continue;
        const std::string& key = node->name;
        auto group = makeGroup(allCategory,
                               !key.empty() && key.front() == '/' ? key : titleOf(key, resultDict));
        for (const auto& url : files->second) addToFileInforamtion(node, url, group, stamps);
        membersInPathOrder(group);
        allCategory->childrens.push_back(group);
    }
}

Int64 totalSize(const std::shared_ptr<CategoryInformation>& allCategory) {
    Int64 total = 0;
    for (const auto& g : allCategory->childrens) total += g->size;
    return total;
}

// Probes drawn from the scan's own images: the same files give the same bands, so the same
// groups, every run. One generator per chunk, seeded from the images' keys and paths.
LSHService::RandomSource seededProbes(const Nodes& sorted) {
    std::uint64_t seed = 1469598103934665603ull;
    auto mix = [&seed](const std::string& text) {
        for (unsigned char c : text) seed = (seed ^ c) * 1099511628211ull;
        seed = (seed ^ 0xff) * 1099511628211ull;
    };
    for (const auto& node : sorted) {
        mix(node->name);
        mix(node->url.path());
    }
    return [seed](std::size_t chunk) {
        auto engine =
            std::make_shared<std::mt19937_64>(seed ^ (0x9e3779b97f4a7c15ull * (chunk + 1)));
        return std::function<std::uint32_t()>(
            [engine] { return static_cast<std::uint32_t>((*engine)() >> 32); });
    };
}

// The band build and search, then `group` on serialQueue with what they found.
void bandSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                const Nodes& resultSet, Int cutLength, Int tablethreshold, Int valuethreshold,
                std::function<void(const LSHService::SearchResult&)> group) {
    if (resultSet.empty()) {
        group({});
        return;
    }
    Nodes sorted = resultSet;
    std::stable_sort(sorted.begin(), sorted.end(), greaterPath);
    auto feature = run->feature();
    // Tables of its own: another scan's build must not refill them under this search. The
    // tasks hold the instance through their completions until the search has finished.
    auto lsh = std::make_shared<LSHService>();
    lsh->setRandomSource(seededProbes(sorted));
    lsh->generaTable(serialQueue, sorted, cutLength, tablethreshold, feature,
                     [lsh, serialQueue, sorted, tablethreshold, valuethreshold, feature, group] {
                         lsh->search(
                             sorted, kChunk, tablethreshold, valuethreshold, serialQueue, feature,
                             [lsh, group](const LSHService::SearchResult& found) { group(found); });
                     });
}

}  // namespace

void newLSHSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                  const std::shared_ptr<CategoryInformation>& allCategory, const Nodes& resultSet,
                  const SimilarScanService::ImageTable& resultDict, const Stamps& stamps,
                  Int cutLength, Int tablethreshold, Int valuethreshold,
                  const std::shared_ptr<PercentService>& percentService) {
    if (run->reported()) return;
    if (run->suspended() || !allCategory) {
        run->stopHere();
        return;
    }
    auto group = [run, allCategory, resultSet, resultDict, stamps, valuethreshold,
                  percentService](const LSHService::SearchResult& found) {
        if (run->reported()) return;
        if (run->suspended()) {
            run->stopHere();
            return;
        }
        firstPass(found, allCategory, stamps, valuethreshold,
                  [&](const SimilarNodePtr& n) -> std::optional<URL> {
                      auto files = resultDict.find(n->name);
                      if (files == resultDict.end() || files->second.empty()) return std::nullopt;
                      return files->second.front();
                  });
        if (resultDict.size() < kTreePassBelow)
            treePass(allCategory, resultSet, resultDict, stamps, valuethreshold);
        if (allCategory->childrens.empty())
            keysOfSeveralFiles(allCategory, resultSet, resultDict, stamps);
        groupsInPathOrder(allCategory);
        run->finish(totalSize(allCategory), percentService);
    };
    bandSearch(run, serialQueue, resultSet, cutLength, tablethreshold, valuethreshold, group);
}

void lshSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
               const std::shared_ptr<CategoryInformation>& allCategory, const Nodes& resultSet,
               const SimilarScanService::ImageSetTable& resultDict, const Stamps& stamps,
               Int cutLength, Int tablethreshold, Int valuethreshold) {
    if (run->reported()) return;
    auto group = [run, allCategory, resultDict, stamps,
                  valuethreshold](const LSHService::SearchResult& found) {
        if (run->reported()) return;
        if (run->suspended() || !allCategory) {
            run->stopHere();
            return;
        }
        // The set's smallest path stands for the image.
        firstPass(found, allCategory, stamps, valuethreshold,
                  [&](const SimilarNodePtr& n) -> std::optional<URL> {
                      auto files = resultDict.find(n->name);
                      if (files == resultDict.end() || files->second.empty()) return std::nullopt;
                      return *std::min_element(
                          files->second.begin(), files->second.end(),
                          [](const URL& a, const URL& b) { return a.path() < b.path(); });
                  });
        groupsInPathOrder(allCategory);
        run->finish(totalSize(allCategory), nullptr, false);
    };
    bandSearch(run, serialQueue, resultSet, cutLength, tablethreshold, valuethreshold, group);
}

}  // namespace similar_detail

void SimilarScanService::NewLSHSearch(
    const std::shared_ptr<platform::SerialGCDService>& serialQueue,
    const std::shared_ptr<FeatureInformation>& featureInfo,
    const std::shared_ptr<CategoryInformation>& allCategory,
    const std::vector<SimilarNodePtr>& resultSet, const ImageTable& resultDict, Int cutLength,
    Int tablethreshold, Int valuethreshold, PercentCallback /*showPercent*/,
    FeatureDoneCallback done, const std::shared_ptr<PercentService>& percentService) {
    if (!featureInfo || !serialQueue) return;
    similar_detail::newLSHSearch(similar_detail::SimilarRun::begin(featureInfo, std::move(done)),
                                 serialQueue, allCategory, resultSet, resultDict, {}, cutLength,
                                 tablethreshold, valuethreshold, percentService);
}

void SimilarScanService::LSHSearch(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                                   const std::shared_ptr<FeatureInformation>& featureInfo,
                                   const std::shared_ptr<CategoryInformation>& allCategory,
                                   const std::vector<SimilarNodePtr>& resultSet,
                                   const ImageSetTable& resultDict, Int cutLength,
                                   Int tablethreshold, Int valuethreshold,
                                   FeatureDoneCallback done) {
    if (!featureInfo || !serialQueue) return;
    similar_detail::lshSearch(similar_detail::SimilarRun::begin(featureInfo, std::move(done)),
                              serialQueue, allCategory, resultSet, resultDict, {}, cutLength,
                              tablethreshold, valuethreshold);
}

}  // namespace tessaly
