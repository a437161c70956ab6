#pragma once
// A similar-image scan over a small tree: pictures made in code, a fake Spotlight tool under the
// root that answers the library and image queries, photo libraries of both layouts, and readers
// of the groups a scan leaves in "All".

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/SqliteDatabase.h"
#include "tests/support/TestImages.h"

namespace similartest {

using tessaly::Int;
using tessaly::SimilarScanService;
using tessaly::SuperScanService;
using tessaly::URL;
using State = SuperScanService::ScanState;
using Groups = std::set<std::vector<std::string>>;

class SimilarScanFixture : public scantest::ScanFixture {
  protected:
    static constexpr Int kFeatureID = 21;
    const std::string P = "/Users/" + std::string("scan") + "/P";

    void SetUp() override {
        ScanFixture::SetUp();
        // The scan's progress timer ticks all the time; in virtual time the clock would race
        // through it whenever the pool is idle for a moment (between a query's exit and the
        // hand-in of its output), so these tests run on real time.
        platform::RunLoop::main().setVirtualTime(false);
        feature_ = feature(kFeatureID);
        mkdir(P);
    }

    // A photograph-like picture; the same seed gives the same picture, whatever the format.
    void photo(const std::string& path, unsigned seed,
               platform::ImageFormat format = platform::ImageFormat::JPEG, int quality = 90) {
        ASSERT_TRUE(testsupport::writeImage(
            root(), path, testsupport::photoLikeBitmap(96, 72, seed), format, quality));
    }

    // A fake mdfind: the library query prints `libraries`, the image query `images`, each path
    // followed by a NUL.
    void mdfindPrints(const std::vector<std::string>& libraries,
                      const std::vector<std::string>& images) {
        auto printf = [](const std::vector<std::string>& lines) {
            std::string s;
            for (std::string l : lines) {
                for (size_t at = 0; (at = l.find('\'', at)) != std::string::npos; at += 4)
                    l.replace(at, 1, "'\\''");
                s += "  printf '%s\\0' '" + l + "'\n";
            }
            return s.empty() ? std::string("  :\n") : s;
        };
        writeTool("/usr/bin/mdfind", "case \"$4\" in\n*Photos*)\n" + printf(libraries) +
                                         "  ;;\n*)\n" + printf(images) + "  ;;\nesac\n");
    }

    void scan(scantest::ThreadedRecorder& r, Int threshold = 3,
              std::vector<std::string> paths = {}) {
        if (paths.empty()) paths = {P};
        std::vector<URL> urls;
        for (const auto& p : paths) urls.push_back(URL::fileURLWithPath(p, true));
        SimilarScanService::scanSimilar(urls, feature_, threshold, r.onProgress(), r.onPercent(),
                                        r.onSingleDone(), r.onFeatureDone(), dispatch_);
    }
    void scanToEnd(scantest::ThreadedRecorder& r, Int threshold = 3,
                   std::vector<std::string> paths = {}) {
        scan(r, threshold, std::move(paths));
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        settle();
    }
    // Lets whatever a finished run still has under way run out (a second done would show).
    static void settle() { platform::RunLoop::main().runFor(0.3); }

    std::shared_ptr<tessaly::CategoryInformation> all() const {
        return feature_->categoryInfo.at(0);
    }
    // Each group as its members' paths, sorted.
    Groups groups() const {
        Groups out;
        for (const auto& g : all()->childrens) {
            std::vector<std::string> paths;
            for (const auto& m : g->childrens) paths.push_back(m->url.path());
            std::sort(paths.begin(), paths.end());
            out.insert(paths);
        }
        return out;
    }
    tessaly::Int64 groupSizes() const {
        tessaly::Int64 total = 0;
        for (const auto& g : all()->childrens) total += g->size;
        return total;
    }
    std::vector<std::string> similarLog() const {
        std::vector<std::string> out;
        for (auto& l : logLines())
            if (l.rfind("SimilarScanService", 0) == 0) out.push_back(l);
        return out;
    }

    std::shared_ptr<tessaly::FeatureInformation> feature_;
};

}  // namespace similartest
