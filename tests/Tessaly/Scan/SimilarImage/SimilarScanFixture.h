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

    // Copies as people make them: scaled (a box average), brightened (each channel times the
    // factor, clipped) and cropped by a fraction of each side.
    static platform::Bitmap scaled(const platform::Bitmap& b, int width, int height) {
        return testsupport::makeBitmap(width, height, [&](int x, int y) {
            const int x0 = x * b.width / width, x1 = std::max(x0 + 1, (x + 1) * b.width / width);
            const int y0 = y * b.height / height,
                      y1 = std::max(y0 + 1, (y + 1) * b.height / height);
            unsigned sum[3] = {};
            for (int j = y0; j < y1; ++j)
                for (int i = x0; i < x1; ++i)
                    for (int k = 0; k < 3; ++k)
                        sum[k] += b.rgba[(static_cast<std::size_t>(j) * b.width + i) * 4 + k];
            const unsigned n = static_cast<unsigned>((x1 - x0) * (y1 - y0));
            return testsupport::RGBA{static_cast<std::uint8_t>(sum[0] / n),
                                     static_cast<std::uint8_t>(sum[1] / n),
                                     static_cast<std::uint8_t>(sum[2] / n)};
        });
    }
    static platform::Bitmap brightened(platform::Bitmap b, double factor) {
        for (std::size_t i = 0; i < b.rgba.size(); ++i)
            if (i % 4 != 3)
                b.rgba[i] = static_cast<std::uint8_t>(std::min(255.0, b.rgba[i] * factor));
        return b;
    }
    static platform::Bitmap cropped(const platform::Bitmap& b, double fraction) {
        const int dx = static_cast<int>(b.width * fraction),
                  dy = static_cast<int>(b.height * fraction);
        return testsupport::makeBitmap(b.width - 2 * dx, b.height - 2 * dy, [&](int x, int y) {
            const std::uint8_t* p =
                &b.rgba[(static_cast<std::size_t>(y + dy) * b.width + x + dx) * 4];
            return testsupport::RGBA{p[0], p[1], p[2]};
        });
    }
    void write(const std::string& path, const platform::Bitmap& b,
               platform::ImageFormat format = platform::ImageFormat::JPEG, int quality = 90) {
        ASSERT_TRUE(testsupport::writeImage(root(), path, b, format, quality));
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
