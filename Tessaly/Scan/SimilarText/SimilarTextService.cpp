/*
 * Gathers the document files below a list of paths into a table keyed by extension and hands it to
 * one process-wide observer. The paths are first turned into roots, and each root is then walked
 * in its own block on a global queue. The walkers share one Collection, whose table and counter
 * change only in blocks run on dispatch. Every root ends with one finish call, and the one that
 * completes the count delivers the table, so the observer has to be set before then.
 */
#include "Tessaly/Scan/SimilarText/SimilarTextService.h"

#include <mutex>

#include "Platform/Base/Guarded.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using URL = platform::URL;

// Shared by the walkers of one scan. roots must be complete before the first walker starts, since
// finish compares its size with the counter from another thread.
struct Collection {
    std::vector<URL> roots;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    // Changed only on dispatch.
    SimilarTextService::ExtensionTable table;
    size_t finished = 0;
};
using CollectionPtr = std::shared_ptr<Collection>;

using Observer = std::function<void(const SimilarTextService::ExtensionTable&)>;
// Built on first use and not deleted, so a block still running while the process exits does not
// meet a destroyed object.
platform::Guarded<Observer>& observer() {
    static auto* o = new platform::Guarded<Observer>();
    return *o;
}

// Case-sensitive and by substring, so "docm" and "rtfd" count and "PDF" does not.
bool isDocument(const URL& url) {
    const std::string ext = url.pathExtension();
    for (const char* kind : {"docx", "doc", "pdf", "txt", "rtf"})
        if (ext.find(kind) != std::string::npos) return true;
    return false;
}

// Files are keyed by their extension as written, so "a.docm" goes under "docm". A walker queues
// its files before its finish, and the serial queue keeps that order, so the table is filled when
// the last root is counted.
void addToPath(const CollectionPtr& c, const URL& file) {
    platform::asyncRunRetrying(c->dispatch,
                               [c, file] { c->table[file.pathExtension()].push_back(file); });
}

void finish(const CollectionPtr& c) {
    platform::asyncRunRetrying(c->dispatch, [c] {
        // With three roots the counts 1 and 2 return here and 3 delivers the table. A root
        // finished twice or not at all would upset this.
        if (++c->finished != c->roots.size()) return;
        // Works on its own copy of the observer, which runs on dispatch; an unset one is skipped.
        if (Observer o = observer().get()) o(c->table);
    });
}

void folderEnum(const CollectionPtr& c, const URL& path) {
    auto e = tessaly::fileManager()->enumerator(
        path, {}, platform::skipsHiddenFiles | platform::skipsPackageDescendants);
    // A null enumerator skips the loop, and the root is still counted by finish.
    while (e) {
        auto item = e->nextObject();
        if (!item) break;
        if (isDocument(*item)) addToPath(c, *item);
    }
    finish(c);
}

// A regular file is tested by itself and anything else is walked as a folder, including a root
// whose values cannot be read. Both ways call finish once.
void rootStep(const CollectionPtr& c, const URL& root) {
    auto values = root.resourceValues({platform::NSURLIsRegularFileKey});
    if (values && values->isRegularFile.value_or(false)) {
        if (isDocument(root)) addToPath(c, root);
        finish(c);
        return;
    }
    folderEnum(c, root);
}

}  // namespace

void SimilarTextService::setCollectedObserver(std::function<void(const ExtensionTable&)> o) {
    observer().set(std::move(o));
}

void SimilarTextService::scanSimilar(const std::vector<platform::URL>& scanPaths,
                                     const std::shared_ptr<FeatureInformation>& featureInfo,
                                     Int thresholdValue, ProgressCallback progress,
                                     PercentCallback showPercent, SingleDoneCallback singleDone,
                                     FeatureDoneCallback done,
                                     const std::shared_ptr<platform::SerialGCDService>& dispatch,
                                     platform::QoSClass qosClass) {
    scanProAPISimilar(scanPaths, featureInfo, thresholdValue, std::move(progress),
                      std::move(showPercent), std::move(singleDone), std::move(done), dispatch,
                      qosClass);
}

void SimilarTextService::scanProAPISimilar(
    const std::vector<platform::URL>& scanPaths,
    const std::shared_ptr<FeatureInformation>& featureInfo, Int /*thresholdValue*/,
    ProgressCallback /*progress*/, PercentCallback /*showPercent*/,
    SingleDoneCallback /*singleDone*/, FeatureDoneCallback /*done*/,
    const std::shared_ptr<platform::SerialGCDService>& dispatch, platform::QoSClass /*qosClass*/) {
    if (!featureInfo || !dispatch) return;
    if (scanStatusIs(featureInfo->finderID(), ScanState::start)) {
        LogService::shard().log(LogService::LogLevel::Info, "SimilarTextScanService Scanning");
        return;
    }
    auto c = std::make_shared<Collection>();
    c->dispatch = dispatch;
    // "/Users/me" has three components ("/", "Users", "me") and is replaced by its items, while
    // "/Users/me/Documents" has four and is a root itself. The items are not tested again, so a
    // home folder listed from "/Users" is walked whole.
    for (const auto& url : scanPaths) {
        // A folder this near the top (a home folder or above) stands for its visible items.
        if (url.pathComponents().size() < 4) {
            auto e = fileManager()->enumerator(url, {},
                                               platform::skipsHiddenFiles |
                                                   platform::skipsPackageDescendants |
                                                   platform::skipsSubdirectoryDescendants);
            while (e) {
                auto item = e->nextObject();
                if (!item) break;
                c->roots.push_back(*item);
            }
            continue;
        }
        c->roots.push_back(url);
    }
    // Starts only now that roots no longer changes, because the blocks may run at once.
    for (const auto& root : c->roots)
        platform::DispatchQueue::global().async([c, root] { rootStep(c, root); });
}

}  // namespace tessaly
