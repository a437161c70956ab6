// The digest phase: equal sizes become equal digests.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"

namespace tessaly {

using duplicate_detail::DuplicateRun;
using Info = DuplicateScanService::DuplicateInfo;

namespace {

std::atomic<bool> gQuick{true};

// Enough to tell most unequal files apart, small next to the files worth comparing.
constexpr Int64 kPrefixBytes = 4 * FileHashUnit::chunkSize;

struct DigestPhase {
    std::shared_ptr<DuplicateRun> run;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<PercentService> percentService;
    Int limit = 0;
    std::unordered_set<Int> nested;
    std::vector<std::pair<Int, std::vector<Info>>> folderGroups;  // largest first
    DuplicateScanService::SizeTable files;
    size_t finishedFolders = 0;
    size_t finishedFiles = 0;
    DuplicateScanService::DigestTable folderTable;
    DuplicateScanService::DigestTable fileTable;
    std::unordered_set<URL> covered;
};

using Phase = std::shared_ptr<DigestPhase>;

void handOver(const Phase& p) {
    DuplicateScanService::organizeDataForDuplicate(p->run, p->fileTable, p->folderTable,
                                                   p->percentService);
}

void fileFinished(const Phase& p) {
    duplicate_detail::runSync(p->dispatch, [p] {
        if (++p->finishedFiles == p->files.size()) handOver(p);
    });
}

void addFile(const Phase& p, const std::string& digest, const Info& info) {
    duplicate_detail::runSync(p->dispatch,
                              [p, digest, info] { p->fileTable[digest].push_back(info); });
}

// One size group of two or more files.
void fileGroup(const Phase& p, const std::vector<Info>& records) {
    FileHashUnit& unit = FileHashUnit::shard();
    std::vector<const Info*> todo;
    for (const auto& r : records)
        if (!p->covered.count(r.path)) todo.push_back(&r);
    if (!duplicate_detail::quickDigest()) {
        for (const Info* r : todo) {
            if (p->run->stopped()) continue;
            if (auto d = unit.hashFile(r->path.path())) addFile(p, *d, *r);
        }
        fileFinished(p);
        return;
    }
    // A file whose first bytes no other file shares has a digest no other file shares: such a
    // digest would only be dropped later.
    std::map<std::string, std::vector<const Info*>> byPrefix;
    for (const Info* r : todo) {
        if (p->run->stopped()) continue;
        auto d = unit.digestFile(r->path.path(), kPrefixBytes);
        if (!d.md5) continue;
        if (d.size <= kPrefixBytes)
            addFile(p, *d.md5, *r);  // read whole: the prefix digest is the digest
        else
            byPrefix[*d.md5].push_back(r);
    }
    for (const auto& [prefix, list] : byPrefix) {
        if (list.size() < 2) continue;
        for (const Info* r : list) {
            if (p->run->stopped()) continue;
            if (auto d = unit.hashFile(r->path.path())) addFile(p, *d, *r);
        }
    }
    fileFinished(p);
}

// On dispatch: hands out the file groups.
void handleFile(const Phase& p) {
    auto jobs = std::make_shared<std::vector<const std::vector<Info>*>>();
    for (const auto& [size, records] : p->files) {
        if (p->run->reported()) return;
        if (p->run->suspended()) {
            p->run->stopHere();
            return;
        }
        if (records.size() < 2)
            fileFinished(p);
        else
            jobs->push_back(&records);
    }
    duplicate_detail::runBounded(jobs->size(), [p, jobs](size_t i) { fileGroup(p, *(*jobs)[i]); });
}

void folderFinished(const Phase& p, std::optional<std::map<std::string, std::vector<Info>>> dict,
                    std::optional<std::map<std::string, std::vector<URL>>> remove) {
    duplicate_detail::runAsync(p->dispatch,
                               [p, dict = std::move(dict), remove = std::move(remove)] {
                                   ++p->finishedFolders;
                                   if (dict && remove) {
                                       for (const auto& [d, list] : *dict)
                                           if (!d.empty() && list.size() >= 2)
                                               p->folderTable[d] = list;
                                       for (const auto& [d, urls] : *remove)
                                           if (!d.empty())
                                               p->covered.insert(urls.begin(), urls.end());
                                   }
                                   if (p->finishedFolders != p->folderGroups.size()) return;
                                   if (p->percentService) p->percentService->progressStep();
                                   if (p->files.empty())
                                       handOver(p);
                                   else
                                       handleFile(p);
                               });
}

void folderGroup(const Phase& p, Int size, const std::vector<Info>& records) {
    if (size < p->limit || p->nested.count(size) || p->run->stopped()) {
        folderFinished(p, std::nullopt, std::nullopt);
        return;
    }
    std::map<std::string, std::vector<Info>> dict;
    std::map<std::string, std::vector<URL>> remove;
    for (const auto& r : records) {
        auto [digest, digested, total, sized] = DuplicateScanService::getMD5FromFolderPath(r.path);
        Info copy = r;
        copy.fileSize = total;
        dict[digest].push_back(std::move(copy));
        auto& urls = remove[digest];
        urls.insert(urls.end(), sized.begin(), sized.end());
    }
    folderFinished(p, std::move(dict), std::move(remove));
}

}  // namespace

namespace duplicate_detail {

bool quickDigest() {
    return gQuick.load();
}
void setQuickDigest(bool on) {
    gQuick.store(on);
}

void runBounded(size_t count, std::function<void(size_t)> job) {
    if (count == 0) return;
    // Reading many files at once gains nothing past the cores and thrashes a spinning disk.
    const size_t workers =
        std::min<size_t>(count, std::max<size_t>(2, std::thread::hardware_concurrency()));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto shared = std::make_shared<std::function<void(size_t)>>(std::move(job));
    for (size_t w = 0; w < workers; ++w)
        platform::DispatchQueue::global().async([next, shared, count] {
            for (size_t i; (i = next->fetch_add(1)) < count;) (*shared)(i);
        });
}

}  // namespace duplicate_detail

void DuplicateScanService::analysisDataForDuplicate(
    const SizeTable& preSizeAndFilePath, const SizeTable& sizeAndFolderPath,
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback, PercentCallback,
    SingleDoneCallback, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch,
    const std::shared_ptr<PercentService>& percentService, platform::QoSClass) {
    analysisDataForDuplicate(DuplicateRun::begin(featureInfo, std::move(done)), preSizeAndFilePath,
                             sizeAndFolderPath, dispatch, percentService);
}

void DuplicateScanService::analysisDataForDuplicate(
    const std::shared_ptr<DuplicateRun>& run, const SizeTable& preSizeAndFilePath,
    const SizeTable& sizeAndFolderPath, const std::shared_ptr<platform::SerialGCDService>& dispatch,
    const std::shared_ptr<PercentService>& percentService) {
    if (run->reported()) return;
    if (run->suspended()) {
        run->stopHere();
        return;
    }
    if (percentService) percentService->progressStep();
    auto p = std::make_shared<DigestPhase>();
    p->run = run;
    p->dispatch = dispatch;
    p->percentService = percentService;
    p->limit = limitSize() * 1024;
    p->files = preSizeAndFilePath;
    for (const auto& [size, records] : sizeAndFolderPath) {
        for (const auto& r : records) p->nested.insert(r.sizeList.begin(), r.sizeList.end());
        p->folderGroups.emplace_back(size, records);
    }
    std::sort(p->folderGroups.begin(), p->folderGroups.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (p->folderGroups.empty()) {
        if (p->files.empty())
            handOver(p);
        else
            handleFile(p);
        return;
    }
    duplicate_detail::runBounded(p->folderGroups.size(), [p](size_t i) {
        folderGroup(p, p->folderGroups[i].first, p->folderGroups[i].second);
    });
}

}  // namespace tessaly
