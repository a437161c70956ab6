/*
 * Holds the run handling and helpers of the similar-image scan, and the operations that stop a
 * scan or tidy its result. SimilarRun::begin registers a run as its feature's latest; the first of
 * finish, stopHere or stopSimilar to claim it settles it, and the run reports nothing afterwards.
 * keepDistinct thins the picture tables and records stamps, and forEachOnProcessors spreads
 * indexed work over the global queue. sortCategory works on the grouped tree once removals have
 * set each member's deleteStatus.
 */
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/SimilarImage/SimilarDetail.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace similar_detail {

std::shared_ptr<SimilarRun> SimilarRun::begin(const std::shared_ptr<FeatureInformation>& feature,
                                              FeatureDoneCallback done) {
    return LatestRuns<SimilarRun>::begin(feature, std::move(done));
}

// Claiming is what silences: a later finish or stopHere of that run fails its own claim and
// returns before calling done. The table holds weak pointers, so a run that is gone is simply not
// found.
void SimilarRun::silenceLatest(Int featureID) {
    auto run = LatestRuns<SimilarRun>::latest(featureID);
    if (run && run->claim()) run->stopPercent();
}

void SimilarRun::stopPercent() const {
    if (percent_ && percent_->timer()) percent_->stopTime();
}

constexpr const char* kStopLine = "SimilarScanService stopSimilar Supend";

const char* SimilarRun::stopLine() const {
    return kStopLine;
}

void SimilarRun::finish(Int64 total, const std::shared_ptr<PercentService>& percentService,
                        bool logAndEnd) {
    // Claimed before anything else, so a stop that came first leaves nothing to log or report
    // here.
    if (!claim()) return;
    if (logAndEnd) {
        if (percentService) {
            percentService->progressStep();
            percentService->stopTime();
        }
        log("SimilarScanService Finish");
        SuperScanService::setScanStatus(featureID(), SuperScanService::ScanState::end);
    }
    if (done()) done()(feature(), total);
}

void forEachOnProcessors(std::size_t count, platform::QoSClass qos,
                         std::function<void(std::size_t)> work) {
    if (count == 0) return;
    // Tasks may still run after this call returns, so they share ownership of the counter and the
    // work.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto shared = std::make_shared<std::function<void(std::size_t)>>(std::move(work));
    const std::size_t tasks = std::min(count, platform::availableProcessorCount());
    for (std::size_t t = 0; t < tasks; ++t)
        platform::DispatchQueue::global(qos).async([next, shared, count] {
            // Each index goes to one task. With count 3 and two tasks, 0 to 2 are shared out, and
            // drawing 3 and 4 ends the two loops.
            for (std::size_t i; (i = next->fetch_add(1)) < count;) (*shared)(i);
        });
}

void log(const std::string& text) {
    LogService::shard().log(LogService::LogLevel::Info, text);
}

std::shared_ptr<CategoryInformation> makeAllCategory(
    const std::shared_ptr<FeatureInformation>& featureInfo) {
    auto all = std::make_shared<CategoryInformation>(
        rawValue(CheckState::unchecked), 0, "All", platform::Image(), 0, "",
        rawValue(CategoryInfomationKind::Common), std::vector<platform::URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, featureInfo, std::any(), 0, false);
    // Creates an empty sub-category list, because bkSearch attaches its categories only when the
    // list exists.
    all->childrenCateogry.emplace();
    featureInfo->categoryInfo.clear();
    featureInfo->categoryInfo.push_back(all);
    return all;
}

bool below(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path[0] == '/';
    // The separator check keeps "/abc" from counting as below "/a": the prefix matches, but
    // path[2] is 'b'. The folder itself is not below itself, and folder must come without a
    // trailing slash.
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

namespace {

template <class Table>
void keepDistinct(Table& table, Stamps& stamps) {
    // Spans all keys, so a file linked under two keys stays only under the first. Both numbers are
    // needed because a file number is unique only within its file system.
    std::set<std::pair<platform::Int64, platform::Int64>> seen;
    auto fm = tessaly::fileManager();
    for (auto it = table.begin(); it != table.end();) {
        std::erase_if(it->second, [&](const platform::URL& url) {
            // The stamp first: whatever happens to the file after this look is a change.
            auto stamp = platform::scanRecordAt(url.path());
            auto attributes = fm->attributesOfItem(url.path());
            if (!attributes || attributes->type != platform::FileType::regular) return true;
            if (!seen.insert({attributes->systemNumber, attributes->systemFileNumber}).second)
                return true;
            if (stamp) stamps[url.path()] = *stamp;
            return false;
        });
        it = it->second.empty() ? table.erase(it) : std::next(it);
    }
}

}  // namespace

void keepDistinctRegularFiles(SimilarScanService::ImageTable& table, Stamps& stamps) {
    keepDistinct(table, stamps);
}

void keepDistinctRegularFiles(SimilarScanService::ImageSetTable& table, Stamps& stamps) {
    keepDistinct(table, stamps);
}

}  // namespace similar_detail

void SimilarScanService::stopSimilar(const std::shared_ptr<FeatureInformation>& featureInfo,
                                     const FeatureDoneCallback& done) {
    // Silenced before done is called below, so a running scan cannot follow this report with its
    // own.
    if (featureInfo) similar_detail::SimilarRun::silenceLatest(featureInfo->finderID());
    LogService::shard().log(LogService::LogLevel::Info, similar_detail::kStopLine);
    if (!featureInfo) return;
    setScanStatus(featureInfo->finderID(), ScanState::end);
    if (done) done(featureInfo, 0);
}

SimilarScanService::SortResult SimilarScanService::sortCategory(
    const std::shared_ptr<CategoryInformation>& allCategory) {
    SortResult result{0, {}, ""};
    if (!allCategory) return result;
    auto& [freed, failed, text] = result;
    auto& groups = allCategory->childrens;
    // Greatest first, so an erase never shifts an index still to come: with 1 and 3 to drop, 3
    // goes first. Being a set, it also takes a group marked twice only once.
    std::set<size_t, std::greater<size_t>> dropGroups;
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        if (!group) {
            dropGroups.insert(g);
            continue;
        }
        auto& members = group->childrens;
        size_t deleted = 0;
        std::set<size_t, std::greater<size_t>> dropMembers;
        for (size_t m = 0; m < members.size(); ++m) {
            const auto& member = members[m];
            if (!member) {
                dropMembers.insert(m);
                continue;
            }
            switch (member->deleteStatus) {
                case tessaly::rawValue(DeleteStatus::DeleteSuccess):
                    ++deleted;
                    dropMembers.insert(m);
                    freed += member->size;
                    break;
                case tessaly::rawValue(DeleteStatus::Deleteing):
                case tessaly::rawValue(DeleteStatus::DeleteError):
                    setCheckState(*member, CheckState::unchecked);
                    failed.push_back(member);
                    text += member->deleteErrorDesc + "\n";  // one line per failure
                    break;
                default:
                    break;
            }
        }
        if (deleted == members.size()) dropGroups.insert(g);
        for (size_t m : dropMembers) members.erase(members.begin() + static_cast<long>(m));
        // Tested after the erase: three members with two removed leave one, which is no longer a
        // group. The removed bytes stay in freed, and a failed member stays in failed even when
        // its group goes.
        if (members.size() < 2) dropGroups.insert(g);
        Int64 size = 0;
        for (size_t m = 0; m < members.size(); ++m) {
            members[m]->setFinderID(static_cast<Int>(m));
            setCheckState(*members[m], CheckState::unchecked);
            size += members[m]->size;
        }
        group->size = size;
        setCheckState(*group, CheckState::unchecked);
    }
    // Groups go only after the loop, which walks them by index. Sizes 30, 10 and 20 with the
    // middle one dropped give finder IDs 0 and 1 and a total of 50.
    for (size_t g : dropGroups) groups.erase(groups.begin() + static_cast<long>(g));
    Int64 total = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g]->setFinderID(static_cast<Int>(g));
        setCheckState(*groups[g], CheckState::unchecked);
        total += groups[g]->size;
    }
    setCheckState(*allCategory, CheckState::unchecked);
    allCategory->size = total;
    return result;
}

}  // namespace tessaly
