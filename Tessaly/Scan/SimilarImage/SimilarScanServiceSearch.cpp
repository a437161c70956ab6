// The near-match grouping that ends a similar-image scan: every pair of pictures compared (a band
// probe of random bands misses pairs within the threshold), one grouping whatever the number of
// pictures (a second pass over small scans grouped the same folder otherwise), and the image keys
// of several files when nothing else matched.
#include <algorithm>
#include <map>

#include "Platform/Base/Date.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/SimilarImage/SimilarDetail.h"
#include "Tessaly/Tree/NearPairs.h"

namespace tessaly {
namespace similar_detail {
namespace {

using URL = platform::URL;
using Nodes = std::vector<SimilarNodePtr>;
using Group = std::shared_ptr<FileInformation>;

constexpr Int kGrayTolerance = 10;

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
        rawValue(CheckState::unchecked), static_cast<Int>(allCategory->childrens.size()),
        allCategory->finderID(), title, platform::Image(), 0, platform::Date::now(),
        URL::fileURLWithPath(""), "", true, true, std::any(),
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, rawValue(FilesKind::File), 1,
        nullptr);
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

// The first pass: groups around representatives. Every picture in turn stands for a group of
// the pictures near it (within the threshold of both its fingerprint and its gray values) that
// no group took before; a group holds its representative, so no chain of near pictures joins
// pictures far apart. Pictures with the most near ones go first, so a family's original, near
// every copy, gathers them all; ties in path order, greatest first. A representative whose
// group ends alone is not taken: it may still join a later group. Only the counts of near
// pictures are kept from the search: each representative's near pictures are found again among
// those still open, so memory stays linear however many pairs are near.
template <class ShownURL>
void firstPass(const near_pairs::Comparer& near, const near_pairs::Counts& counts,
               const std::shared_ptr<CategoryInformation>& allCategory, const Stamps& stamps,
               ShownURL shown) {
    const Nodes& sorted = near.nodes();
    auto pathTitle = [](const FileInformation& first) { return first.url.path(); };
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i < counts.size() && counts[i] > 0) order.push_back(static_cast<std::uint32_t>(i));
    // Pictures no group took yet that are near some picture, ascending.
    std::vector<std::uint32_t> open;
    for (std::uint32_t i : order)
        if (!sorted[i]->similarHadChoose) open.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return counts[a] > counts[b];
    });
    for (std::uint32_t r : order) {
        const SimilarNodePtr& rep = sorted[r];
        auto repURL = shown(rep);
        if (!repURL || rep->similarHadChoose) continue;
        auto group = makeGroup(allCategory, "");
        Nodes taken{rep};
        addToFileInforamtion(rep, *repURL, group, stamps);
        std::size_t kept = 0;
        for (std::uint32_t m : open) {
            const SimilarNodePtr& member = sorted[m];
            if (member->similarHadChoose) continue;  // taken by an earlier group: no longer open
            open[kept++] = m;
            if (m == r || !near.near(r, m)) continue;
            auto url = shown(member);
            if (!url) continue;
            addToFileInforamtion(member, *url, group, stamps);
            taken.push_back(member);
        }
        open.resize(kept);
        if (group->childrens.size() < 2) continue;
        for (const auto& n : taken) n->similarHadChoose = true;
        keepIfPair(allCategory, group, pathTitle);
    }
}

// A picture's key is its path, which never ends in "/"; a library picture's holds none.
std::string keyLastComponent(const std::string& key) {
    return std::string(platform::lastComponent(key));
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

// Every pair of the scan's pictures compared, then `group` on serialQueue with the pictures in
// path order, greatest first (the comparer's nodes), and the number of pictures near each.
using GroupStep = std::function<void(const near_pairs::Comparer&, const near_pairs::Counts&)>;
void pairSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                const Nodes& resultSet, Int valuethreshold, GroupStep group) {
    Nodes sorted = resultSet;
    std::stable_sort(sorted.begin(), sorted.end(), greaterPath);
    const near_pairs::Limits limits{valuethreshold, valuethreshold, kGrayTolerance};
    auto comparer = std::make_shared<const near_pairs::Comparer>(std::move(sorted), limits);
    if (comparer->size() == 0) {
        group(*comparer, {});
        return;
    }
    near_pairs::countNear(
        comparer, platform::availableProcessorCount(), [run] { return run->stopped(); },
        [serialQueue, comparer, group](near_pairs::Counts counts) {
            auto found = std::make_shared<const near_pairs::Counts>(std::move(counts));
            platform::asyncRunRetrying(serialQueue,
                                       [comparer, group, found] { group(*comparer, *found); });
        });
}

}  // namespace

void newLSHSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                  const std::shared_ptr<CategoryInformation>& allCategory, const Nodes& resultSet,
                  const SimilarScanService::ImageTable& resultDict, const Stamps& stamps,
                  Int valuethreshold, const std::shared_ptr<PercentService>& percentService) {
    if (run->reported()) return;
    if (run->suspended() || !allCategory) {
        run->stopHere();
        return;
    }
    auto group = [run, allCategory, resultSet, resultDict, stamps, valuethreshold,
                  percentService](const near_pairs::Comparer& near, const near_pairs::Counts& counts) {
        if (run->reported()) return;
        if (run->suspended()) {
            run->stopHere();
            return;
        }
        firstPass(near, counts, allCategory, stamps,
                  [&](const SimilarNodePtr& n) -> std::optional<URL> {
                      auto files = resultDict.find(n->name);
                      if (files == resultDict.end() || files->second.empty()) return std::nullopt;
                      return files->second.front();
                  });
        if (allCategory->childrens.empty())
            keysOfSeveralFiles(allCategory, resultSet, resultDict, stamps);
        groupsInPathOrder(allCategory);
        run->finish(totalSize(allCategory), percentService);
    };
    pairSearch(run, serialQueue, resultSet, valuethreshold, group);
}

void lshSearch(const RunPtr& run, const std::shared_ptr<platform::SerialGCDService>& serialQueue,
               const std::shared_ptr<CategoryInformation>& allCategory, const Nodes& resultSet,
               const SimilarScanService::ImageSetTable& resultDict, const Stamps& stamps,
               Int valuethreshold) {
    if (run->reported()) return;
    auto group = [run, allCategory, resultDict, stamps](const near_pairs::Comparer& near,
                                                        const near_pairs::Counts& counts) {
        if (run->reported()) return;
        if (run->suspended() || !allCategory) {
            run->stopHere();
            return;
        }
        // The set's smallest path stands for the image.
        firstPass(near, counts, allCategory, stamps,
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
    pairSearch(run, serialQueue, resultSet, valuethreshold, group);
}

}  // namespace similar_detail

void SimilarScanService::NewLSHSearch(
    const std::shared_ptr<platform::SerialGCDService>& serialQueue,
    const std::shared_ptr<FeatureInformation>& featureInfo,
    const std::shared_ptr<CategoryInformation>& allCategory,
    const std::vector<SimilarNodePtr>& resultSet, const ImageTable& resultDict, Int /*cutLength*/,
    Int /*tablethreshold*/, Int valuethreshold, PercentCallback /*showPercent*/,
    FeatureDoneCallback done, const std::shared_ptr<PercentService>& percentService) {
    if (!featureInfo || !serialQueue) return;
    similar_detail::newLSHSearch(similar_detail::SimilarRun::begin(featureInfo, std::move(done)),
                                 serialQueue, allCategory, resultSet, resultDict, {},
                                 valuethreshold, percentService);
}

void SimilarScanService::LSHSearch(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                                   const std::shared_ptr<FeatureInformation>& featureInfo,
                                   const std::shared_ptr<CategoryInformation>& allCategory,
                                   const std::vector<SimilarNodePtr>& resultSet,
                                   const ImageSetTable& resultDict, Int /*cutLength*/,
                                   Int /*tablethreshold*/, Int valuethreshold,
                                   FeatureDoneCallback done) {
    if (!featureInfo || !serialQueue) return;
    similar_detail::lshSearch(similar_detail::SimilarRun::begin(featureInfo, std::move(done)),
                              serialQueue, allCategory, resultSet, resultDict, {},
                              valuethreshold);
}

}  // namespace tessaly
