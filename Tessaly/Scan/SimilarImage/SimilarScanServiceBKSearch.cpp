// The tree grouping of finished image nodes into near and exact matches.
#include <algorithm>
#include <map>

#include "Platform/Base/Date.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/BKTreeService.h"
#include "Tessaly/Tree/SimilarNode.h"

namespace tessaly {
namespace {

using Int = platform::Int;
using Nodes = std::vector<SimilarNodePtr>;

constexpr Int kNearDistance = 2;
constexpr Int kGrayTolerance = 10;

const std::vector<platform::URLResourceKey>& memberKeys() {
    static const std::vector<platform::URLResourceKey> keys = {
        platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
        platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
        platform::NSURLIsPackageKey};
    return keys;
}

// The comparison is strict, as std::sort requires: two nodes with equal paths count as equivalent
// and neither is placed before the other.
bool greaterPath(const SimilarNodePtr& a, const SimilarNodePtr& b) {
    return a->url.path() > b->url.path();
}

// The searched node first, then the rest by path, greatest first.
Nodes ordered(const SimilarNode::NodeSet& found, const SimilarNodePtr& searched) {
    Nodes out;
    for (const auto& n : found)
        if (!SimilarNode::Equal{}(n, searched)) out.push_back(n);
    std::sort(out.begin(), out.end(), greaterPath);
    // The searched node was kept out of the sort and goes in front here, but only if the search
    // returned it. bkSearch measures gray distances from group.front(), so this position matters.
    if (found.count(searched)) out.insert(out.begin(), *found.find(searched));
    return out;
}

std::shared_ptr<CategoryInformation> makeCategory(
    const std::shared_ptr<CategoryInformation>& allCategory, const std::string& title) {
    // The id is the index the category gets once it is attached, so one category must be attached
    // before the next is made. Starting from an empty list, Similar gets 0 and Duplicate gets 1.
    const Int finderID =
        allCategory->childrenCateogry ? static_cast<Int>(allCategory->childrenCateogry->size()) : 0;
    return std::make_shared<CategoryInformation>(
        rawValue(CheckState::unchecked), finderID, title, platform::Image(), 0, "",
        rawValue(CategoryInfomationKind::Common), std::vector<platform::URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, allCategory->featureInfo(), std::any(), 0,
        false);
}

void attach(const std::shared_ptr<CategoryInformation>& allCategory,
            const std::shared_ptr<CategoryInformation>& category) {
    if (!allCategory->childrenCateogry) return;
    category->setParentCategory(allCategory);
    allCategory->childrenCateogry->push_back(category);
}

// Builds one parent entry, named after the first node, with a child for each image whose file
// information could be read. The group must not be empty, because front() is read at once. The
// category receives the parent entry, while allCategory collects the members themselves as a flat
// list.
void addSubGroup(const Nodes& group, const std::shared_ptr<CategoryInformation>& category,
                 const std::shared_ptr<CategoryInformation>& allCategory) {
    auto entry = std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), static_cast<Int>(category->childrens.size()),
        category->finderID(), group.front()->name, platform::Image(), 0, platform::Date::now(),
        platform::URL::fileURLWithPath(""), "", true, true, std::any(),
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, rawValue(FilesKind::File), 1,
        nullptr);
    const FileInformation::ParentLink up(entry);
    for (const auto& node : group) {
        auto member = SuperScanService::getFileInformationFromUrl(node->url, memberKeys());
        if (!member) continue;
        member->attachInformation = node->fingerprint;
        member->levelInt = 2;
        // Counting the children accepted so far means that a node skipped for lack of file
        // information leaves no gap in the ids.
        member->setFinderID(static_cast<Int>(entry->childrens.size()));
        member->setParentFileInfo(up);
        entry->size += member->size;
        entry->childrens.push_back(member);
        allCategory->size += member->size;
        allCategory->childrens.push_back(member);
    }
    // This has to wait for the loop to end, when entry->size holds the sum of its members.
    category->size += entry->size;
    category->childrens.push_back(entry);
}

// The name of the file without its extension, up to the first "_".
std::string nameStem(const SimilarNodePtr& node) {
    // For IMG_001.jpg the resize keeps 11 - 3 - 1 = 7 characters, IMG_001, and the cut leaves IMG.
    // Without an underscore find gives npos and the whole name stays.
    std::string name = node->url.lastPathComponent();
    const std::string ext = node->url.pathExtension();
    if (!ext.empty() && name.size() > ext.size()) name.resize(name.size() - ext.size() - 1);
    return name.substr(0, name.find('_'));
}

}  // namespace

void SimilarScanService::bkSearch(const std::vector<SimilarNodePtr>& resultSet,
                                  const std::shared_ptr<CategoryInformation>& allCategory) {
    if (!allCategory) return;
    allCategory->attachInfomation = resultSet;

    Nodes sorted = resultSet;
    // The order decides which image stands for a fingerprint: the node put first opens the tree
    // entry, so among equal fingerprints the greatest path ends up in distinct.
    std::stable_sort(sorted.begin(), sorted.end(), greaterPath);
    BKTreeService tree;
    Nodes distinct;  // one tree node per fingerprint
    for (const auto& node : sorted)
        if (!tree.put(node)) distinct.push_back(node);

    std::map<std::string, Nodes> near;
    for (const auto& n : distinct) {
        if (n->similarHadChoose) continue;
        SimilarNode::NodeSet found;
        if (tree.root) tree.root->searchSimilar(n, kNearDistance, found);
        if (found.size() > 1) near[n->url.path()] = ordered(found, n);
    }
    auto similar = makeCategory(allCategory, "Similar");
    for (const auto& [path, group] : near) {
        // Splits a near group by gray distance from its first node, and only images with the same
        // distance share a row. If five images give 0, 0, 3, 3 and 7, two rows result and the last
        // image is in neither.
        std::map<Int, Nodes> byGray;
        for (const auto& m : group)
            byGray[BKTreeService::calculateGrayHamming(m->grayData, group.front()->grayData,
                                                       kGrayTolerance)]
                .push_back(m);
        for (const auto& [distance, sub] : byGray)
            if (sub.size() >= 2) addSubGroup(sub, similar, allCategory);
    }
    attach(allCategory, similar);

    std::map<std::string, Nodes> exact;
    for (const auto& n : distinct) {
        if (n->duplicateHadChoose) continue;
        SimilarNode::NodeSet found;
        if (tree.root) tree.root->searchDuplicate(n, found);
        exact[n->url.path()] = ordered(found, n);
    }
    auto duplicate = makeCategory(allCategory, "Duplicate");
    for (const auto& [path, group] : exact) {
        // A search that found a single image is stored above all the same, and is dropped here.
        if (group.size() < 2) continue;
        // Images with one fingerprint are listed together only if their name stems also agree:
        // a_1.jpg and a_2.jpg form a row, while b.jpg beside them is left out.
        std::map<std::string, Nodes> byStem;
        for (const auto& m : group) byStem[nameStem(m)].push_back(m);
        for (const auto& [stem, sub] : byStem)
            if (sub.size() >= 2) addSubGroup(sub, duplicate, allCategory);
    }
    attach(allCategory, duplicate);
}

}  // namespace tessaly
