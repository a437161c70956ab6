// The digest phase: equal sizes become equal digests.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/System/Processors.h"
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
constexpr size_t kDigestLength = 32;  // an MD5 in hex

// Per folder digest: the files read for it, with their digests.
using KnownDigests = std::map<std::string, std::vector<std::pair<URL, std::string>>>;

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
    std::unordered_map<URL, std::string> known;  // files read for a folder that has no twin
};

using Phase = std::shared_ptr<DigestPhase>;

void handOver(const Phase& p) {
    DuplicateScanService::organizeDataForDuplicate(p->run, p->fileTable, p->folderTable,
                                                   p->percentService);
}

void fileFinished(const Phase& p) {
    platform::syncRunRetrying(p->dispatch, [p] {
        if (++p->finishedFiles == p->files.size()) handOver(p);
    });
}

// Stores one group's digests, in record order, in one step on dispatch.
void addFiles(const Phase& p, std::vector<std::pair<std::string, Info>> found) {
    if (found.empty()) return;
    platform::syncRunRetrying(p->dispatch, [p, &found] {
        for (auto& [digest, info] : found) p->fileTable[digest].push_back(std::move(info));
    });
}

// One size group of two or more files. The files of a group are read in parallel: a group may
// hold most of the files worth reading.
void fileGroup(const Phase& p, const std::vector<Info>& records) {
    FileHashUnit& unit = FileHashUnit::shard();
    std::vector<const Info*> todo;
    std::vector<std::pair<std::string, Info>> found;
    for (const auto& r : records) {
        if (p->covered.count(r.path)) continue;
        auto known = p->known.find(r.path);
        if (known == p->known.end())
            todo.push_back(&r);
        else if (!p->run->stopped())
            found.emplace_back(known->second, r);
    }
    auto fullDigests = [&](const std::vector<const Info*>& list) {
        std::vector<std::optional<std::string>> digests(list.size());
        duplicate_detail::parallelFor(list.size(), [&](size_t i) {
            if (!p->run->stopped()) digests[i] = unit.hashFile(list[i]->path.path());
        });
        for (size_t i = 0; i < list.size(); ++i)
            if (digests[i]) found.emplace_back(std::move(*digests[i]), *list[i]);
    };
    // A prefix no other unread file shares may still be the prefix of a file read already.
    if (!duplicate_detail::quickDigest() || !found.empty()) {
        fullDigests(todo);
        addFiles(p, std::move(found));
        fileFinished(p);
        return;
    }
    // A file whose first bytes no other file shares has a digest no other file shares: such a
    // digest would only be dropped later.
    std::vector<FileHashUnit::Digest> prefixes(todo.size());
    duplicate_detail::parallelFor(todo.size(), [&](size_t i) {
        if (!p->run->stopped()) prefixes[i] = unit.digestFile(todo[i]->path.path(), kPrefixBytes);
    });
    std::map<std::string, std::vector<const Info*>> byPrefix;
    for (size_t i = 0; i < todo.size(); ++i) {
        auto& d = prefixes[i];
        if (!d.md5) continue;
        if (d.size <= kPrefixBytes)
            found.emplace_back(std::move(*d.md5), *todo[i]);  // read whole: the digest
        else
            byPrefix[*d.md5].push_back(todo[i]);
    }
    std::vector<const Info*> colliding;
    for (const auto& [prefix, list] : byPrefix)
        if (list.size() >= 2) colliding.insert(colliding.end(), list.begin(), list.end());
    fullDigests(colliding);
    addFiles(p, std::move(found));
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
                    std::optional<std::map<std::string, std::vector<URL>>> remove,
                    KnownDigests known) {
    platform::asyncRunRetrying(p->dispatch, [p, dict = std::move(dict), remove = std::move(remove),
                                             known = std::move(known)] {
        ++p->finishedFolders;
        if (dict && remove) {
            for (const auto& [d, list] : *dict)
                if (!d.empty() && list.size() >= 2) p->folderTable[d] = list;
            // Only a folder with a twin covers its files: the files of the others are
            // compared one by one, with the digests read for their folder.
            for (const auto& [d, urls] : *remove) {
                auto kept = dict->find(d);
                if (!d.empty() && kept != dict->end() && kept->second.size() >= 2)
                    p->covered.insert(urls.begin(), urls.end());
            }
            for (const auto& [d, files] : known) {
                auto kept = dict->find(d);
                if (kept != dict->end() && kept->second.size() >= 2 && !d.empty()) continue;
                for (const auto& [url, md5] : files) p->known.emplace(url, md5);
            }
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
        folderFinished(p, std::nullopt, std::nullopt, {});
        return;
    }
    std::vector<DuplicateScanService::FolderDigest> digests(records.size());
    duplicate_detail::parallelFor(records.size(), [&](size_t i) {
        digests[i] = DuplicateScanService::getMD5FromFolderPath(records[i].path);
    });
    std::map<std::string, std::vector<Info>> dict;
    std::map<std::string, std::vector<URL>> remove;
    KnownDigests known;
    for (size_t i = 0; i < records.size(); ++i) {
        auto& [digest, digested, total, sized] = digests[i];
        Info copy = records[i];
        copy.fileSize = total;
        dict[digest].push_back(std::move(copy));
        auto& urls = remove[digest];
        urls.insert(urls.end(), sized.begin(), sized.end());
        // The folder digest is its files' digests one after the other.
        auto& files = known[digest];
        for (size_t f = 0; f < digested.size() && (f + 1) * kDigestLength <= digest.size(); ++f)
            files.emplace_back(digested[f], digest.substr(f * kDigestLength, kDigestLength));
    }
    folderFinished(p, std::move(dict), std::move(remove), std::move(known));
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
        std::min<size_t>(count, std::max<size_t>(2, platform::availableProcessorCount()));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto shared = std::make_shared<std::function<void(size_t)>>(std::move(job));
    for (size_t w = 0; w < workers; ++w)
        platform::DispatchQueue::global().async([next, shared, count] {
            for (size_t i; (i = next->fetch_add(1)) < count;) (*shared)(i);
        });
}

void parallelFor(size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    struct Shared {
        std::function<void(size_t)> job;
        size_t count;
        std::atomic<size_t> next{0};
        std::mutex lock;
        std::condition_variable ended;
        size_t done = 0;
        void work() {
            for (size_t i; (i = next.fetch_add(1)) < count;) {
                job(i);
                std::lock_guard<std::mutex> g(lock);
                if (++done == count) ended.notify_all();
            }
        }
    };
    auto s = std::make_shared<Shared>();
    s->job = job;
    s->count = count;
    // Helpers are shared by every caller so that groups read at once do not multiply them; the
    // caller works too, so the items end even when no helper is free.
    static std::atomic<size_t> helpers{0};
    const size_t most = std::max<size_t>(2, platform::availableProcessorCount());
    for (size_t h = 1; h < count; ++h) {
        if (helpers.fetch_add(1) >= most) {
            helpers.fetch_sub(1);
            break;
        }
        platform::DispatchQueue::global().async([s] {
            s->work();
            helpers.fetch_sub(1);
        });
    }
    s->work();
    std::unique_lock<std::mutex> g(s->lock);
    s->ended.wait(g, [&] { return s->done == s->count; });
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
