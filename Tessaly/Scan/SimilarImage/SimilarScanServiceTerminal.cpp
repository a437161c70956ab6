// The Spotlight-driven variant: one image query per path, pictures merged by base name, the
// older band grouping.
#include <algorithm>
#include <map>
#include <set>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Scan/SimilarImage/SimilarDetail.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using namespace similar_detail;
using URL = platform::URL;
using SetTable = SimilarScanService::ImageSetTable;

// State of one scan, kept alive by the blocks and callbacks that hold the pointer. Two counters
// drive the stages: searches rises to paths as the queries come in, then fingerprints rises to the
// number of representatives. The step that brings a counter to its total starts the next stage.
struct TerminalState {
    RunPtr run;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<CategoryInformation> allCategory;
    std::shared_ptr<PercentService> percent;
    size_t paths = 0;
    // Changed only on dispatch.
    SetTable names;
    Stamps stamps;
    size_t searches = 0;
    size_t fingerprints = 0;
    std::vector<SimilarNodePtr> nodes;
};
using StatePtr = std::shared_ptr<TerminalState>;

// Compared in lower case, so "IMG.JPG" counts as well as "img.jpg".
bool isPicture(const std::string& line) {
    const std::string lower = platform::text::lowercased(line);
    return lower.find(".jpeg") != std::string::npos || lower.find(".jpg") != std::string::npos ||
           lower.find(".png") != std::string::npos;
}

// Grouping and node naming share this key: the file name without extension, and on 10.15 and
// later, for library pictures, only its part before the first "_".
std::string groupKey(const std::string& path) {
    const URL url = URL::fileURLWithPath(path);
    std::string name = url.lastPathComponent();
    const std::string ext = url.pathExtension();
    // Takes off the extension and its dot: "cat.jpg" has 7 characters, and 7 - 3 - 1 leaves the 3
    // of "cat". The size test keeps the unsigned subtraction from wrapping.
    if (!ext.empty() && name.size() > ext.size()) name.resize(name.size() - ext.size() - 1);
    const auto v = platform::operatingSystemVersion();
    const bool catalina = v.majorVersion > 10 || (v.majorVersion == 10 && v.minorVersion >= 15);
    // "A1_1_105.jpeg" in a library gives "A1", so files that differ only after the first "_" share
    // one key. Without a "_", find returns npos and substr keeps the whole name.
    if (catalina && path.find(".photoslibrary/") != std::string::npos)
        name = name.substr(0, name.find('_'));
    return name;
}

// Records one representative's result on dispatch, where nodes and the counter may change. It has
// to run once for each representative, with nullopt when there is no fingerprint, because the call
// that reaches finishCount starts the grouping. Nodes arrive in whatever order the workers end;
// pairSearch sorts them by path before comparing.
void finishFunc(const StatePtr& s, std::optional<SimilarScanService::FingerprintTriple> fp,
                const URL& path, size_t finishCount) {
    platform::syncRunRetrying(s->dispatch, [s, fp = std::move(fp), path, finishCount] {
        ++s->fingerprints;
        if (fp)
            s->nodes.push_back(std::make_shared<SimilarNode>(
                path, groupKey(path.path()), std::get<0>(*fp), std::get<1>(*fp), std::get<2>(*fp)));
        if (s->fingerprints != finishCount) return;
        s->percent->progressStep();
        lshSearch(s->run, s->dispatch, s->allCategory, s->nodes, s->names, s->stamps, 3);
    });
}

// Merges the pictures of one query into names; the query that brings searches up to paths goes on
// to the fingerprints. Since the values are sets, a file found under two overlapping scan paths is
// held once.
void scanFinish(const StatePtr& s, SetTable finishDict) {
    platform::asyncRunRetrying(s->dispatch, [s, finishDict = std::move(finishDict)] {
        if (s->run->reported()) return;
        for (const auto& [key, urls] : finishDict) s->names[key].insert(urls.begin(), urls.end());
        if (++s->searches != s->paths) return;
        // As in the folder scan: links are no pictures, hard links one.
        keepDistinctRegularFiles(s->names, s->stamps);
        // One file is fingerprinted for each key, the one with the greatest path, so the choice
        // does not depend on the order in which the queries ended.
        std::vector<URL> representatives;
        for (const auto& [key, urls] : s->names)
            representatives.push_back(
                *std::max_element(urls.begin(), urls.end(),
                                  [](const URL& a, const URL& b) { return a.path() < b.path(); }));
        s->percent->progressStep();
        // With nothing to fingerprint, finishFunc would not be called and the run would stay open,
        // so it ends here with size 0.
        if (representatives.empty()) {
            s->run->finish(0, nullptr, false);
            return;
        }
        const size_t count = representatives.size();
        forEachOnProcessors(
            count, platform::QoSClass::Background, [s, representatives, count](size_t i) {
                const URL& url = representatives[i];
                // Once the run has reported, the costly fingerprint is skipped but the picture is
                // still counted, so the counter can reach count.
                if (s->run->reported()) {
                    finishFunc(s, std::nullopt, url, count);
                    return;
                }
                finishFunc(
                    s,
                    SimilarScanService::getFingerprint(url, SimilarScanService::AlgorithmEnum::DHA),
                    url, count);
            });
    });
}

// Cuts the output at NUL characters, so a path holding a line break stays whole. Empty pieces are
// dropped and a last piece without a terminator is kept: "a", NUL, NUL, "b" gives "a" and "b".
std::vector<std::string> splitTerminalOutput(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

void SimilarScanService::scanProTerminalSimilar(
    const std::vector<platform::URL>& scanPaths,
    const std::shared_ptr<FeatureInformation>& featureInfo, Int /*thresholdValue*/,
    ProgressCallback /*progress*/, PercentCallback showPercent, SingleDoneCallback /*singleDone*/,
    FeatureDoneCallback done, const std::shared_ptr<platform::SerialGCDService>& dispatch) {
    if (!featureInfo || !dispatch) return;
    const Int id = featureInfo->finderID();
    if (!startScanUnlessStarted(id)) return;
    auto s = std::make_shared<TerminalState>();
    s->dispatch = dispatch;
    s->paths = scanPaths.size();
    s->allCategory = makeAllCategory(featureInfo);
    s->percent = PercentService::make(showPercent, 4);
    s->percent->startTime();
    // However the run ends (grouped, empty or stopped), its own progress timer stops and the
    // entry reads end before done.
    auto percent = s->percent;
    // Captures percent rather than s: s holds the run, so a callback holding s would form a
    // reference cycle for as long as the run kept it.
    s->run = SimilarRun::begin(featureInfo, [percent, id, done](const auto& f, Int64 size) {
        if (percent->timer()) percent->stopTime();
        setScanStatus(id, ScanState::end);
        if (done) done(f, size);
    });
    s->run->setPercent(percent);
    // Without a path no query would call scanFinish, so the run has to be finished here for done
    // to be called.
    if (scanPaths.empty()) {
        s->run->finish(0, nullptr, false);
        return;
    }
    platform::DispatchQueue::global().async([s, scanPaths] {
        auto fm = tessaly::fileManager();
        for (const auto& scanPath : scanPaths) {
            std::string folder = scanPath.path();
            // "/a/b/" becomes "/a/b"; the query and the below test then use the same spelling of
            // the folder.
            folder.resize(platform::withoutTrailingSlash(folder).size());
            // The -0 option ends each path with NUL, which splitTerminalOutput relies on.
            TerminalUtils::realTimeRunTerminal(
                "/usr/bin/mdfind", {"-0", "-onlyin", folder, "kMDItemKind == *image*"}, s->dispatch,
                [s, folder, fm](const std::string& out) {
                    SetTable finishDict;
                    for (const auto& line : splitTerminalOutput(out)) {
                        if (!below(line, folder) || !isPicture(line)) continue;
                        bool isDirectory = false;
                        // The Spotlight index can lag behind the disk, so paths that are gone are
                        // left out.
                        if (!fm->fileExists(line, &isDirectory)) continue;
                        finishDict[groupKey(line)].insert(URL::fileURLWithPath(line));
                    }
                    // Called even when no line passed the tests: an empty table still counts as
                    // one finished search, and searches must reach paths.
                    scanFinish(s, std::move(finishDict));
                });
        }
    });
}

}  // namespace tessaly
