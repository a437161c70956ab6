// The duplicate scan's start, its candidate walk and the grouping of folder candidates.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ContentRead.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Platform/System/ProcessMemory.h"
#include "Tessaly/Extension/StringExtension.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

using duplicate_detail::DuplicateRun;
using Info = DuplicateScanService::DuplicateInfo;

namespace {

constexpr platform::NSDirectoryEnumerationOptions kListOptions =
    platform::skipsHiddenFiles | platform::skipsPackageDescendants |
    platform::skipsSubdirectoryDescendants;
constexpr platform::NSDirectoryEnumerationOptions kWalkOptions =
    platform::skipsHiddenFiles | platform::skipsPackageDescendants;

void log(const std::string& text) {
    LogService::shard().log(LogService::LogLevel::Info, text);
}

std::string plainPath(const URL& url) {
    std::string p = url.path();
    p.resize(platform::withoutTrailingSlash(p).size());
    return p;
}

// Strictly below: a path is never inside itself.
bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return path != "/";
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

struct Walk {
    std::shared_ptr<DuplicateRun> run;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<PercentService> percentService;
    Int limit = 0;
    std::unordered_set<std::string> libraries;
    std::vector<URL> roots;
    // Changed only on dispatch.
    size_t finishedRoots = 0;
    DuplicateScanService::SizeTable files;
    DuplicateScanService::SizeTable folders;
    std::set<platform::FileIdentity> seen;  // a hard link is the file it links
    DuplicateScanService::SizeTable selected;
};
using WalkPtr = std::shared_ptr<Walk>;

// Candidates found by one root's walk, handed to dispatch in batches: one task per candidate
// would wake its thread for every file.
class Candidates {
  public:
    explicit Candidates(WalkPtr w) : w_(std::move(w)) {}
    ~Candidates() { flush(); }
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;

    void add(Info info, bool file) {
        // The walk's own look at the item knows where it lives; only a root has to be looked at.
        std::optional<platform::FileIdentity> identity;
        if (const auto& facts = info.path.resourceCache())
            identity = platform::FileIdentity{facts->device, facts->inode};
        else
            identity = platform::itemIdentity(info.path.path());
        batch_.push_back({std::move(info), identity, file});
        if (batch_.size() >= kBatch) flush();
    }

    void flush() {
        if (batch_.empty()) return;
        platform::asyncRunRetrying(w_->dispatch, [w = w_, batch = std::move(batch_)]() mutable {
            for (auto& c : batch) {
                if (c.identity && !w->seen.insert(*c.identity).second) continue;
                (c.file ? w->files : w->folders)[c.info.fileSize].push_back(std::move(c.info));
            }
        });
        batch_.clear();
    }

  private:
    static constexpr size_t kBatch = 256;
    struct Candidate {
        Info info;
        std::optional<platform::FileIdentity> identity;
        bool file;
    };
    WalkPtr w_;
    std::vector<Candidate> batch_;
};

Info fileInfo(const WalkPtr& w, Candidates& found, const URL& url) {
    auto values = url.resourceValues({platform::NSURLFileSizeKey});
    if (!values || !values->fileSize) return Info(1, 0, url, true);
    Info info(1, *values->fileSize, url, true);
    if (info.fileSize > w->limit) found.add(info, true);
    return info;
}

// One root's walk: a single enumeration below it, which holds a bounded window of folders open
// whatever the depth; each folder is measured when the walk leaves it. A folder with a part
// that could not be read is measured as far as it goes but is no folder candidate (nor is any
// folder above it): its digest could not be complete.
Info folderBackTracking(const WalkPtr& w, Candidates& found, const URL& url) {
    struct Frame {
        Info info;
        Int level;
        bool complete = true;
        std::string_view path() const { return duplicate_detail::pathText(info.path); }
    };
    std::vector<Frame> stack;
    stack.push_back({Info(1, 0, url, false), 0});
    if (w->run->stopped()) return stack.front().info;
    auto markUnreadable = [&stack](const URL& item) {
        const std::string_view path = duplicate_detail::pathText(item);
        const std::string_view parent = platform::parentFolder(path);
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (it->path() == path || it->path() == parent) {
                it->complete = false;
                return;
            }
        stack.front().complete = false;
    };
    auto enumerator = tessaly::fileManager()->enumerator(
        url, {platform::NSURLFileSizeKey}, kWalkOptions,
        [&markUnreadable](const URL& item, const platform::Error&) {
            markUnreadable(item);
            return true;
        });
    if (!enumerator) {
        stack.front().complete = false;
        return stack.front().info;
    }
    auto leave = [&] {
        Frame top = std::move(stack.back());
        stack.pop_back();
        if (top.complete && top.info.fileSize > w->limit) found.add(top.info, false);
        Frame& parent = stack.back();
        parent.info.fileSize += top.info.fileSize;
        parent.info.fileNumSum += top.info.fileNumSum;
        parent.complete = parent.complete && top.complete;
    };
    while (auto entry = enumerator->nextObject()) {
        if (w->run->stopped()) return stack.front().info;
        const Int level = enumerator->level();
        while (stack.back().level >= level) leave();
        Info& folder = stack.back().info;
        if (!entry->hasDirectoryPath()) {
            Info f = fileInfo(w, found, *entry);
            folder.fileSize += f.fileSize;
            folder.fileNumSum += f.fileNumSum;
            continue;
        }
        auto item = platform::NSMetadataItem::make(*entry);
        auto typeValue =
            item ? item->valueForAttribute(platform::kMDItemContentType) : std::nullopt;
        const std::string* type = typeValue ? typeValue->asString() : nullptr;
        if (!type) {
            enumerator->skipDescendants();
            folder.fileSize += 1;
            folder.fileNumSum += 1;
            continue;
        }
        const std::string path = plainPath(*entry);
        if (type->find("public.folder") != std::string::npos && !w->libraries.count(path) &&
            path.find("/Cache") == std::string::npos) {
            stack.push_back({Info(1, 0, *entry, false), level});
            continue;
        }
        // An opaque unit, never opened: it weighs by its type, not by what it holds.
        enumerator->skipDescendants();
        Int codes = 0;
        for (auto c : StringExtension::asciiValues(*type)) codes += c;
        folder.fileSize += 1024 * codes;
        auto count = item->valueForAttribute(platform::kMDItemFSNodeCount);
        const Int64* n = count ? count->asInteger() : nullptr;
        folder.fileNumSum += n ? *n : 1;
    }
    while (stack.size() > 1) leave();
    const Frame& root = stack.front();
    if (root.complete && root.info.fileSize > w->limit) found.add(root.info, false);
    return root.info;
}

// On dispatch, after the last root: folders of one size and one item count, largest first.
// Every such group is offered: what lies inside a copy is left out by place once the copies
// are known, never by a size that something else has.
void groupFolders(const WalkPtr& w) {
    std::vector<Int> sizes;
    for (const auto& [size, members] : w->folders) sizes.push_back(size);
    std::sort(sizes.rbegin(), sizes.rend());
    for (Int size : sizes) {
        const auto& members = w->folders[size];
        if (members.size() < 2) continue;
        if (w->run->suspended()) continue;
        std::map<Int, std::vector<const Info*>> byCount;
        for (const auto& m : members) byCount[m.fileNumSum].push_back(&m);
        for (const auto& [count, list] : byCount) {
            if (list.size() < 2) continue;
            for (const Info* m : list) w->selected[m->fileSize].push_back(*m);
        }
    }
}

void backTrackingFinish(const WalkPtr& w) {
    platform::asyncRunRetrying(w->dispatch, [w] {
        if (w->run->reported()) return;
        if (w->run->suspended()) {
            w->run->stopHere();
            return;
        }
        if (++w->finishedRoots != w->roots.size()) return;
        // The walks' paths, a folder's per level, are freed by now; on a deep tree they would
        // otherwise stay resident beside the listings to come.
        platform::returnFreedMemory();
        groupFolders(w);
        // A stopped scan's progress is not stepped again; another feature's stop is not ours.
        auto percent = w->run->stopped() ? nullptr : w->percentService;
        DuplicateScanService::analysisDataForDuplicate(w->run, w->files, w->selected, w->dispatch,
                                                       percent);
    });
}

// Roots as the walk takes them: every path resolved, each item walked under one root only.
std::vector<URL> normalisedRoots(const std::vector<URL>& roots) {
    std::vector<std::pair<std::string, URL>> resolved;
    for (const auto& root : roots) {
        const std::string path = plainPath(root);
        auto values = root.resourceValues({platform::NSURLIsSymbolicLinkKey});
        std::string real = platform::resolvingSymlinksInPath(path).value_or(path);
        bool isDir = false;
        if (values && values->isSymbolicLink.value_or(false)) {
            // A link to a file stands for something outside the walk; a linked folder is
            // walked where it really is.
            if (!tessaly::fileManager()->fileExists(real, &isDir) || !isDir) continue;
        }
        resolved.emplace_back(real, URL::fileURLWithPath(real, root.hasDirectoryPath() || isDir));
    }
    std::vector<URL> out;
    for (size_t i = 0; i < resolved.size(); ++i) {
        bool drop = false;
        for (size_t j = 0; j < resolved.size() && !drop; ++j) {
            if (i == j) continue;
            const auto& a = resolved[i].first;
            const auto& b = resolved[j].first;
            drop = inside(a, b) || (a == b && j < i);
        }
        if (!drop) out.push_back(resolved[i].second);
    }
    return out;
}

}  // namespace

void DuplicateScanService::scanDuplicate(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::vector<URL>& scanPaths,
    ProgressCallback progress, PercentCallback showPercent, SingleDoneCallback singleDone,
    FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch,
    platform::QoSClass qosClass) {
    log("Start Duplicate FeatureInfo:" + std::to_string(featureInfo ? featureInfo->finderID() : 0));
    scanProDuplicate(featureInfo, scanPaths, std::move(progress), std::move(showPercent),
                     std::move(singleDone), std::move(done), dispatch, qosClass);
}

void DuplicateScanService::scanProDuplicate(
    const std::shared_ptr<FeatureInformation>& featureInfo, const std::vector<URL>& scanPaths,
    ProgressCallback, PercentCallback showPercent, SingleDoneCallback, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch, platform::QoSClass) {
    if (!featureInfo || !dispatch) return;
    const Int featureID = featureInfo->finderID();
    if (scanStatusIs(featureID, ScanState::start)) {
        log("DuplicateScanService Scanning");
        return;
    }
    // The feature's previous run, stopped but perhaps still busy, reports and builds nothing
    // more: its tree would be built into this run's category.
    DuplicateRun::silenceLatest(featureID);
    setScanStatus(featureID, ScanState::start);
    FileHashUnit::shard().setScanState(SuperScanService::rawValue(ScanState::start));
    log("DuplicateScanService Start");

    auto w = std::make_shared<Walk>();
    w->run = DuplicateRun::begin(featureInfo, std::move(done));
    w->dispatch = dispatch;
    w->limit = limitSize() * 1024;
    if (auto users =
            fileManager()->enumerator(URL::fileURLWithPath("/Users", true), {}, kListOptions))
        while (auto entry = users->nextObject())
            w->libraries.insert(plainPath(*entry) + "/Library");

    std::vector<URL> roots;
    for (const auto& path : scanPaths) {
        if (path.pathComponents().size() >= 4) {
            roots.push_back(path);
            continue;
        }
        // The entries stand for what the user chose: a link among them leads elsewhere (another
        // user's home, "/", a folder the walk never opens) and is not walked, as below a root.
        if (auto e =
                fileManager()->enumerator(path, {platform::NSURLIsSymbolicLinkKey}, kListOptions))
            while (auto entry = e->nextObject()) {
                auto values = entry->resourceValues({platform::NSURLIsSymbolicLinkKey});
                if (!values || values->isSymbolicLink.value_or(true)) continue;
                roots.push_back(*entry);
            }
    }
    w->roots = normalisedRoots(roots);

    w->percentService = PercentService::make(showPercent, 4);
    w->run->setPercentService(w->percentService);
    setPercentService(w->percentService);
    w->percentService->startTime();
    w->percentService->progressStep();

    if (w->roots.empty()) {
        for (int i = 0; i < 3; ++i) w->percentService->progressStep();
        if (!w->run->claim()) return;
        log("DuplicateScanService Finish-0");
        setScanStatus(featureID, ScanState::end);
        if (w->run->done()) w->run->done()(featureInfo, 0);
        return;
    }
    for (const auto& root : w->roots)
        platform::DispatchQueue::global().async([w, root] {
            {
                Candidates found(w);
                auto values = root.resourceValues({platform::NSURLIsRegularFileKey});
                if (values && values->isRegularFile.value_or(false))
                    fileInfo(w, found, root);
                else
                    folderBackTracking(w, found, root);
            }
            backTrackingFinish(w);
        });
}

}  // namespace tessaly
