// The similar-image scan from its start to the grouping: Spotlight discovery (or the folder
// walk), photo-library resolution, one fingerprint per image.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/SimilarImage/SimilarDetail.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "Tessaly/Units/SqliteTool.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace similar_detail {
namespace {

using URL = platform::URL;
using ImageTable = SimilarScanService::ImageTable;

constexpr const char* kMdfind = "/usr/bin/mdfind";
// The closing slash makes this match only what lies inside a library, not the library folder
// itself.
constexpr const char* kLibrary = ".photoslibrary/";

// The state of one scan, kept alive by the blocks that capture it. Each stage has a counter, and
// the report that brings it to the expected total starts the next stage: scan paths, then
// libraries, then fingerprints. A report that never came would leave the scan waiting, so failed
// and stopped work must report as well.
struct SimilarScan {
    RunPtr run;
    std::vector<URL> scanPaths;
    Int thresholdValue = 0;
    std::shared_ptr<CategoryInformation> allCategory;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    platform::QoSClass qos = platform::QoSClass::Background;
    bool walk = false;  // the folder-walk variant: its own progress rules
    std::shared_ptr<PercentService> ownPercent;
    // Changed only on dispatch.
    size_t finishedPaths = 0;
    // Sets, because scan paths may overlap: with /a and /a/b both scanned, a picture in /a/b is
    // reported twice but kept once.
    std::set<std::string> common, libraryPictures, libraries;
    size_t libraryReports = 0;
    // Each key leads to the files of one picture, and the last URL in the list is the one that
    // gets fingerprinted.
    ImageTable table;
    Stamps stamps;
    size_t fingerprints = 0;
    size_t unread = 0;  // pictures that gave no fingerprint
    std::vector<SimilarNodePtr> nodes;

    // The walk uses the caller's service; the main scan steps its own only while it is still
    // the shared one (stopScan drops it).
    std::shared_ptr<PercentService> percent() const {
        if (walk) return ownPercent;
        auto shared = SuperScanService::percentService();
        return shared == ownPercent ? shared : nullptr;
    }
    // The main scan steps when the scan paths are in, when the libraries are in, and halfway
    // through the fingerprints. A walk takes no steps, even though it hands its percent service on
    // to the later stages.
    void step() const {
        if (auto p = percent(); p && !walk) p->progressStep();
    }
};
using StatePtr = std::shared_ptr<SimilarScan>;

std::string trimmedPath(std::string p) {
    // Only the length of the trimmed form is used, so nothing refers to the old text while the
    // string is being shortened.
    p.resize(platform::withoutTrailingSlash(p).size());
    return p;
}

// Ignores case and accepts the extension anywhere in the text, not just at its end. discover
// passes a whole path, the folder walks only the last component.
bool isPictureName(const std::string& name) {
    const std::string lower = platform::text::lowercased(name);
    return lower.find(".jpeg") != std::string::npos || lower.find(".jpg") != std::string::npos ||
           lower.find(".png") != std::string::npos;
}

std::string withoutExtension(const std::string& path) {
    const std::string ext = URL::fileURLWithPath(path).pathExtension();
    if (ext.empty()) return path;
    // The extra 1 is the dot: /a/b.jpg has 8 characters, and 8 - 3 - 1 = 4 leaves /a/b.
    return path.substr(0, path.size() - ext.size() - 1);
}

std::string lastComponent(const std::string& path) {
    return std::string(platform::lastComponent(path));
}

// The library folder of a picture: its path up to the first component naming a library.
std::string libraryOf(const std::string& path) {
    // For /u/P.photoslibrary/Masters/x.jpg this gives /u/P.photoslibrary, the final slash being
    // dropped. A path outside a library gives an empty string.
    const auto at = path.find(kLibrary);
    return at == std::string::npos ? std::string()
                                   : path.substr(0, at + std::string(kLibrary).size() - 1);
}

// Empty pieces are dropped and a last piece without a closing NUL is kept, so the text a, NUL,
// NUL, b yields a and b. File names may contain line breaks but not NUL, which makes it a reliable
// separator.
std::vector<std::string> splitAtNul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            break;
        }
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void sortFinish(const StatePtr& s, ImageTable sortDict, size_t finishCount);

// --- photo libraries ---

bool isRegularFile(const std::string& path) {
    // An item whose attributes cannot be read counts as not regular.
    auto attributes = tessaly::fileManager()->attributesOfItem(path);
    return attributes && attributes->type == platform::FileType::regular;
}

// The derivatives of a version: regular picture files, by path (the last is fingerprinted).
std::vector<URL> getPhotos(const URL& photoURL) {
    std::vector<URL> out;
    auto e = tessaly::fileManager()->enumerator(photoURL, {}, 0);
    while (e) {
        auto item = e->nextObject();
        if (!item) break;
        if (isPictureName(item->lastPathComponent()) && isRegularFile(item->path()))
            out.push_back(*item);
    }
    // The sort fixes more than the last element: resolveOldFormat joins the names in this order
    // into its key, so the same files must always come in the same order.
    std::sort(out.begin(), out.end(),
              [](const URL& a, const URL& b) { return a.path() < b.path(); });
    return out;
}

std::optional<std::string> firstModelId(SqliteTool& tool, const std::string& sql,
                                        const std::string& value) {
    // The value is bound to ?1 rather than pasted into the SQL, so quotes in a file name cannot
    // change the statement. Only the first row counts, and no row or no modelId column gives
    // nullopt.
    auto rows = tool.queryDBData(sql, {SqlValue(value)});
    if (rows.empty()) return std::nullopt;
    auto it = rows.front().find("modelId");
    if (it == rows.front().end()) return std::nullopt;
    return it->second;
}

std::optional<unsigned long long> decimal(const std::string& text) {
    // Eighteen digits stay below 10^18 and fit in 64 bits, so the loop below cannot overflow.
    // Signs and blanks are refused as well.
    if (text.empty() || text.size() > 18) return std::nullopt;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

std::string derivativeFolder(const std::string& library, unsigned long long versionId) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", versionId);
    const std::string hex = buf;
    // The lead folder depends on the length of the hex id: 171 is ab and gives 00/00/ab, 2748 is
    // abc and gives 0a/00/abc, 4660 is 1234 and gives 12/00/1234.
    std::string lead = hex.size() <= 2   ? "00"
                       : hex.size() == 3 ? "0" + hex.substr(0, 1)
                                         : hex.substr(0, 2);
    return library + "/resources/proxies/derivatives/" + lead + "/00/" + hex;
}

void resolveOldFormat(const StatePtr& s, SqliteTool& tool, const std::string& library,
                      ImageTable& dict) {
    const std::string masters = library + "/Masters/";
    for (const auto& p : s->libraryPictures) {
        // libraryPictures holds the pictures of all libraries, so the prefix selects those of this
        // one. What follows the prefix is the relative path looked up as imagePath.
        if (p.compare(0, masters.size(), masters) != 0 || p.size() == masters.size()) continue;
        const std::string relative = p.substr(masters.size());
        auto master =
            firstModelId(tool, "select modelId from RKMaster where imagePath = ?1;", relative);
        if (!master) continue;
        auto version =
            firstModelId(tool, "select modelId from RKVersion where masterId = ?1;", *master);
        if (!version) continue;
        auto id = decimal(*version);
        if (!id) continue;
        auto derivatives = getPhotos(URL::fileURLWithPath(derivativeFolder(library, *id), true));
        // The key is the picture's name followed by the names of its derivatives. Two masters that
        // give the same key are appended to one list.
        std::string key = lastComponent(p);
        for (const auto& d : derivatives) key += d.lastPathComponent();
        auto& list = dict[key];
        // The original goes in first and the derivatives after it, so the last entry is a
        // derivative when there is one and the original otherwise.
        list.push_back(URL::fileURLWithPath(p));
        list.insert(list.end(), derivatives.begin(), derivatives.end());
    }
}

std::string stemBeforeUnderscore(const std::string& path) {
    const std::string name = withoutExtension(lastComponent(path));
    return name.substr(0, name.find('_'));
}

// Groups the pictures of a library by the part of the name before the first underscore, so
// AB12.jpeg and AB12_1.jpeg share an entry. The paths come from a set and are in ascending order,
// which puts the greatest last. libraryPictures is read outside dispatch, but libraries are queued
// only after the last scan path has been merged into it.
void resolveNewFormat(const StatePtr& s, const std::string& library, ImageTable& dict) {
    std::map<std::string, std::set<std::string>> byKey;
    for (const auto& p : s->libraryPictures)
        if (below(p, library)) byKey[stemBeforeUnderscore(p)].insert(p);
    for (const auto& [key, paths] : byKey) {
        auto& list = dict[key];
        list.clear();
        for (const auto& p : paths) list.push_back(URL::fileURLWithPath(p));
    }
}

// Reads the library's database and never writes or creates it: without a database the
// library is of the newer layout; one that does not open gives nothing.
void resolveLibrary(const StatePtr& s, const std::string& library, size_t finishCount) {
    ImageTable dict;
    const std::string db = library + "/database/photos.db";
    if (!tessaly::fileManager()->fileExists(db)) {
        resolveNewFormat(s, library, dict);
    } else {
        SqliteTool tool;
        if (tool.openDBReadOnly(db)) {
            // Whether this query succeeds tells the layouts apart: a database without a usable
            // RKMaster table is handled as the newer one.
            if (tool.executionSQL("select * from RKMaster;").first)
                resolveOldFormat(s, tool, library, dict);
            else
                resolveNewFormat(s, library, dict);
        }
        tool.closeDB(db, true);
    }
    // Reached on every path, with an empty table if the database did not open, because sortFinish
    // waits for one report per library.
    sortFinish(s, std::move(dict), finishCount);
}

// --- stages ---

void fingerprintFinished(const StatePtr& s, std::optional<SimilarScanService::FingerprintTriple> fp,
                         std::string key, size_t finishCount) {
    platform::syncRunRetrying(s->dispatch, [s, fp = std::move(fp), key = std::move(key),
                                            finishCount] {
        // Counts images without a fingerprint too, otherwise the total would never reach
        // finishCount.
        ++s->fingerprints;
        // An empty key marks an image passed over because the run was stopped, which is not
        // counted as unreadable.
        if (!fp && !key.empty()) ++s->unread;
        if (fp) {
            auto it = s->table.find(key);
            if (it != s->table.end() && !it->second.empty())
                s->nodes.push_back(std::make_shared<SimilarNode>(
                    it->second.back(), key, std::get<0>(*fp), std::get<1>(*fp), std::get<2>(*fp)));
        }
        // Half is rounded down: with 5 images the step falls on the second report. With one image
        // half is 0, which the counter has already passed, so there is no step.
        if (!s->walk && s->fingerprints == finishCount / 2) s->step();
        // Only the last report goes on to the grouping, when nodes is complete.
        if (s->fingerprints != finishCount) return;
        s->run->feature()->attachInfomation =
            SimilarScanService::ScanNotes{static_cast<Int>(s->unread)};
        newLSHSearch(s->run, s->dispatch, s->allCategory, s->nodes, s->table, s->stamps,
                     s->thresholdValue, s->percent());
    });
}

// Collects the tables of the libraries, and on the last one adds the ordinary pictures and starts
// the fingerprints. finishCount is the number of libraries, or 1 when there are none and
// finishScanPath calls this once with an empty table.
void sortFinish(const StatePtr& s, ImageTable sortDict, size_t finishCount) {
    platform::syncRunRetrying(s->dispatch, [s, sortDict = std::move(sortDict), finishCount] {
        ++s->libraryReports;
        for (const auto& [key, list] : sortDict) s->table[key] = list;
        if (s->libraryReports != finishCount) return;
        s->step();
        // The key is the path without its extension, so /a/b.jpg and /a/b.png share one entry. The
        // set is in ascending order, and the later path, here the .png, replaces the earlier.
        for (const auto& p : s->common) s->table[withoutExtension(p)] = {URL::fileURLWithPath(p)};
        keepDistinctRegularFiles(s->table, s->stamps);
        // With no image there would be no fingerprint report to end the run, so it is finished
        // here.
        if (s->table.empty()) {
            s->run->finish(0, s->percent());
            return;
        }
        // A few workers take the images in turn, so that only as many pictures are decoded at
        // once as there are processors, however many the scan found.
        auto work = std::make_shared<std::vector<std::pair<std::string, URL>>>();
        // The workers read this copy and not the table, which belongs to dispatch. The shared
        // pointer keeps it alive until the last of them is done.
        for (const auto& [key, list] : s->table) work->emplace_back(key, list.back());
        const size_t count = work->size();
        forEachOnProcessors(count, s->qos, [s, work, count](size_t i) {
            const auto& [key, image] = (*work)[i];
            // A stopped run skips the costly decoding but still reports each remaining image, so
            // that the count comes out.
            if (s->run->stopped()) {
                fingerprintFinished(s, std::nullopt, "", count);
                return;
            }
            std::string why;
            auto fp = SimilarScanService::getFingerprint(
                image, SimilarScanService::AlgorithmEnum::DHA, &why);
            if (!fp) log("SimilarScanService no fingerprint (" + why + "): " + image.path());
            fingerprintFinished(s, std::move(fp), key, count);
        });
    });
}

// Declared ahead because finishScanPath can start a walk, and the walk reports back to
// finishScanPath.
void walkPaths(const StatePtr& s);

void finishScanPath(const StatePtr& s, std::vector<std::string> commonPicture,
                    std::vector<std::string> libraryPicture, std::vector<std::string> library) {
    platform::asyncRunRetrying(s->dispatch, [s, commonPicture = std::move(commonPicture),
                                             libraryPicture = std::move(libraryPicture),
                                             library = std::move(library)] {
        // Results may still arrive after the run has given its final report, and they are ignored.
        if (s->run->reported()) return;
        // Before the path counts: a stopped run reports once and goes no further.
        if (s->run->suspended()) {
            s->run->stopHere();
            return;
        }
        ++s->finishedPaths;
        s->common.insert(commonPicture.begin(), commonPicture.end());
        s->libraryPictures.insert(libraryPicture.begin(), libraryPicture.end());
        s->libraries.insert(library.begin(), library.end());
        if (s->finishedPaths != s->scanPaths.size()) return;
        s->step();
        // The test on walk keeps this from repeating: a walk that finds nothing goes on with empty
        // lists, and sortFinish then ends the run with 0.
        if (!s->walk && s->common.empty() && s->libraryPictures.empty()) {
            // Spotlight found nothing: the same scan over a walk of the folders.
            auto walk = std::make_shared<SimilarScan>();
            // The walk shares the run, the category and the queue, but starts with fresh counters
            // and sets, since its scan paths are counted from zero again.
            walk->run = s->run;
            walk->scanPaths = s->scanPaths;
            walk->thresholdValue = s->thresholdValue;
            walk->allCategory = s->allCategory;
            walk->dispatch = s->dispatch;
            walk->qos = s->qos;
            walk->walk = true;
            walk->ownPercent = s->percent();
            walkPaths(walk);
            return;
        }
        // Spotlight finds libraries and pictures by separate queries, so it can name libraries
        // without a single picture, and these need no resolving. In a walk a library is recorded
        // only together with a picture.
        const bool noLibraries = s->libraries.empty() || (!s->walk && s->libraryPictures.empty());
        if (noLibraries) {
            sortFinish(s, {}, 1);
            return;
        }
        // The total is fixed before the first library is queued and goes along with each, so every
        // report is measured against the same number.
        const size_t count = s->libraries.size();
        for (const auto& library : s->libraries)
            platform::DispatchQueue::global(s->qos).async(
                [s, library, count] { resolveLibrary(s, library, count); });
    });
}

// --- discovery ---

struct PathLists {
    // The library query fills only the first list and the image query only the other two, so the
    // two never write to the same one.
    std::vector<std::string> library, common, libraryPicture;
    int queries = 0;
};

// Called once by each of the two queries, in either order. The counter is changed on dispatch, and
// the second call passes the lists on as one finished scan path.
void queryFinished(const StatePtr& s, const std::shared_ptr<PathLists>& lists) {
    platform::asyncRunRetrying(s->dispatch, [s, lists] {
        if (++lists->queries == 2)
            finishScanPath(s, lists->common, lists->libraryPicture, lists->library);
    });
}

void discover(const StatePtr& s, const URL& scanPath) {
    const std::string folder = trimmedPath(scanPath.path());
    auto lists = std::make_shared<PathLists>();
    auto fm = tessaly::fileManager();
    // Output is NUL-separated and kept only below the scan path, whatever the tool prints.
    TerminalUtils::realTimeRunTerminal(
        kMdfind, {"-0", "-onlyin", folder, "kMDItemKind == '*Photos Library*'"}, s->dispatch,
        [s, lists, folder, fm](const std::string& out) {
            for (const auto& line : splitAtNul(out)) {
                // Trimmed so that a library has one spelling in the set, and so that the subfolder
                // names can be appended with their own slash.
                const std::string path = trimmedPath(line);
                if (below(path, folder) && fm->fileExists(path)) lists->library.push_back(path);
            }
            queryFinished(s, lists);
        });
    TerminalUtils::realTimeRunTerminal(
        kMdfind, {"-0", "-onlyin", folder, "kMDItemKind == *image*"}, s->dispatch,
        [s, lists, folder, fm](const std::string& out) {
            for (const auto& line : splitAtNul(out)) {
                // Leaves the loop but still calls queryFinished, so that finishScanPath gets its
                // turn and reports the stop.
                if (s->run->suspended()) break;
                // The text tests come first, so that the file system is asked only about lines
                // that could be used.
                if (!below(line, folder) || !isPictureName(line) || !fm->fileExists(line)) continue;
                (line.find(kLibrary) != std::string::npos ? lists->libraryPicture : lists->common)
                    .push_back(line);
            }
            queryFinished(s, lists);
        });
}

// --- the folder walk ---

struct WalkLists {
    // A set, because each picture of a library names that library again.
    std::set<std::string> libraries;
    std::vector<std::string> libraryPicture, common;
};

// The outer walk passes no library, and the folder is then taken from the path itself.
void addToLibrary(WalkLists& w, const URL& filePath, const std::optional<std::string>& library) {
    if (!isPictureName(filePath.lastPathComponent())) return;
    const std::string path = filePath.path();
    if (path.find(kLibrary) != std::string::npos) {
        // A library is named by its folder's path, however the picture was reached.
        w.libraries.insert(library ? trimmedPath(*library) : libraryOf(path));
        w.libraryPicture.push_back(path);
        return;
    }
    // Also reached from a library walk: a folder called photoslibrary-old is walked like a
    // library, but its pictures lack the .photoslibrary/ part and count as ordinary ones.
    w.common.push_back(path);
}

void walkPaths(const StatePtr& s) {
    if (s->run->suspended()) {
        s->run->stopHere();
        return;
    }
    // Without a scan path finishScanPath would never be called, so the run has to end here.
    if (s->scanPaths.empty()) {
        s->run->finish(0, s->percent());
        return;
    }
    auto fm = tessaly::fileManager();
    for (const auto& scanPath : s->scanPaths) {
        WalkLists w;
        // With what the listing saw of each item, so a library is walked only while it is
        // still the folder listed.
        auto e = fm->enumerator(scanPath, {platform::NSURLIsDirectoryKey},
                                platform::skipsHiddenFiles | platform::skipsPackageDescendants);
        // A null enumerator skips the loop, and the path is still reported below with empty lists,
        // as the count of finished paths requires.
        while (e) {
            if (s->run->suspended()) break;
            auto item = e->nextObject();
            if (!item) break;
            // Only items with this text in their name go on to the inner walk. The others are
            // judged as single files, and the outer enumerator goes down into ordinary folders by
            // itself.
            if (item->lastPathComponent().find("photoslibrary") == std::string::npos) {
                item->setResourceCache(nullptr);
                addToLibrary(w, *item, std::nullopt);
                continue;
            }
            e->skipDescendants();  // the library's own walk covers it
            const std::string library = trimmedPath(item->path());
            // Unlike the outer walk, this one does not skip the contents of packages, so pictures
            // in packages within the library are found too.
            auto inner = fm->enumerator(*item, {}, platform::skipsHiddenFiles);
            while (inner) {
                auto file = inner->nextObject();
                if (!file) break;
                addToLibrary(w, *file, library);
            }
        }
        // Called once per scan path, also after a break for a suspended run, where finishScanPath
        // then reports the stop.
        finishScanPath(s, std::move(w.common), std::move(w.libraryPicture),
                       {w.libraries.begin(), w.libraries.end()});
    }
}

}  // namespace
}  // namespace similar_detail

using namespace similar_detail;

void SimilarScanService::scanSimilar(const std::vector<platform::URL>& scanPaths,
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

void SimilarScanService::scanProAPISimilar(
    const std::vector<platform::URL>& scanPaths,
    const std::shared_ptr<FeatureInformation>& featureInfo, Int thresholdValue,
    ProgressCallback /*progress*/, PercentCallback showPercent, SingleDoneCallback /*singleDone*/,
    FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch,
    platform::QoSClass qosClass) {
    // Returns without calling done, as does a second start while a scan for the same finderID is
    // under way.
    if (!featureInfo || !dispatch) return;
    if (!startScanUnlessStarted(featureInfo->finderID())) {
        log("SimilarScanService Scanning");
        return;
    }
    log("SimilarScanService Start");
    featureInfo->attachInfomation = ScanNotes{};
    auto s = std::make_shared<SimilarScan>();
    s->run = SimilarRun::begin(featureInfo, std::move(done));
    s->scanPaths = scanPaths;
    s->thresholdValue = thresholdValue;
    s->dispatch = dispatch;
    s->qos = qosClass;
    s->allCategory = makeAllCategory(featureInfo);
    // This service is also made the shared one, and percent() compares the two later: once the
    // shared one is dropped or replaced, this scan stops reporting progress.
    s->ownPercent = PercentService::make(showPercent, 4);
    setPercentService(s->ownPercent);
    s->run->setPercent(s->ownPercent);
    s->ownPercent->startTime();
    if (scanPaths.empty()) {
        s->run->finish(0, s->percent());
        return;
    }
    // The state is filled in completely before the first block is queued, because the blocks read
    // it from other threads. The paths are searched in parallel and their results meet on
    // dispatch.
    for (const auto& path : scanPaths)
        platform::DispatchQueue::global(qosClass).async([s, path] { discover(s, path); });
}

// Starts directly with the folder walk, using the category and percent service of the caller. It
// neither checks for a scan already started nor sets the shared percent service, and without a
// feature, queue or category it returns without calling done.
void SimilarScanService::scanProCommonSimilar(
    const std::vector<platform::URL>& scanPaths,
    const std::shared_ptr<FeatureInformation>& featureInfo, Int thresholdValue,
    const std::shared_ptr<CategoryInformation>& allCategory, ProgressCallback /*progress*/,
    PercentCallback /*showPercent*/, SingleDoneCallback /*singleDone*/, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch,
    const std::shared_ptr<PercentService>& percentService, platform::QoSClass qosClass) {
    if (!featureInfo || !dispatch || !allCategory) return;
    featureInfo->attachInfomation = ScanNotes{};
    auto s = std::make_shared<SimilarScan>();
    s->run = SimilarRun::begin(featureInfo, std::move(done));
    s->scanPaths = scanPaths;
    s->thresholdValue = thresholdValue;
    s->allCategory = allCategory;
    s->dispatch = dispatch;
    s->qos = qosClass;
    // Must be set before walkPaths runs: it selects the caller's percent service and keeps an
    // empty result from starting another walk.
    s->walk = true;
    s->ownPercent = percentService;
    s->run->setPercent(percentService);
    walkPaths(s);
}

}  // namespace tessaly
