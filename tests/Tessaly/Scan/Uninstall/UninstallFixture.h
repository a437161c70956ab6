#pragma once
// The uninstaller feature of the catalogue ("All", "Unused", "Leftovers"), a fake mdfind under
// the root, and readers of the application list a scan leaves in "All".

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/AppBuilder.h"

namespace uninstalltest {

using tessaly::CategoryInformation;
using tessaly::Int;
using tessaly::Int64;
using tessaly::SuperScanService;
using tessaly::UninstallScanService;
using tessaly::URL;
using State = tessaly::SuperScanService::ScanState;

class UninstallFixture : public scantest::ScanFixture {
  protected:
    static constexpr Int kFeatureID = 11;

    void SetUp() override {
        ScanFixture::SetUp();
        feature_ = feature(kFeatureID);
        for (const char* title : {"All", "Unused", "Leftovers"}) {
            auto c = category(feature_, {}, tessaly::CategoryInfomationKind::App, 0);
            c->title = title;
            c->childrenCateogry.emplace();
        }
    }

    void app(const std::string& path, const std::string& identifier,
             const std::string& displayName = "", std::int64_t bytes = 100) {
        testsupport::makeApp(root(), path, identifier, displayName, bytes);
    }

    // A fake query tool printing these lines, each followed by "\n".
    void mdfindPrints(const std::vector<std::string>& lines) {
        std::string script = "cat <<'EOF'\n";
        for (const auto& l : lines) script += l + "\n";
        writeTool("/usr/bin/mdfind", script + "EOF\n");
    }
    // A query tool that prints a line every 50 ms until it is interrupted.
    void mdfindPrintsForever() {
        writeTool("/usr/bin/mdfind", "while :; do echo /Applications/Slow.app; sleep 0.05; done\n");
    }

    void scan(scantest::ThreadedRecorder& r, const std::string& label = "done") {
        UninstallScanService::scanUninstallerSoftware(feature_, r.onProgress(), r.onPercent(),
                                                      r.onSingleDone(), r.onFeatureDone(label),
                                                      dispatch_);
    }
    // Runs one scan until its completion and the end of everything it started.
    void scanToEnd(scantest::ThreadedRecorder& r) {
        scan(r);
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
    }

    std::shared_ptr<CategoryInformation> all() const { return feature_->categoryInfo.front(); }

    // Leading path -> the paths of its further copies, in their order.
    std::map<std::string, std::vector<std::string>> listed() const {
        std::map<std::string, std::vector<std::string>> out;
        if (!all()->childrenCateogry) return out;
        for (const auto& leader : *all()->childrenCateogry) {
            auto& copies = out[leader->urls.at(0).path()];
            if (leader->childrenCateogry)
                for (const auto& c : *leader->childrenCateogry)
                    copies.push_back(c->urls.at(0).path());
        }
        return out;
    }

    std::shared_ptr<CategoryInformation> leaderAt(const std::string& path) const {
        for (const auto& leader : *all()->childrenCateogry)
            if (leader->urls.at(0).path() == path) return leader;
        return nullptr;
    }

    // The log lines of the scan (every line that names the service).
    std::vector<std::string> scanLog() const {
        std::vector<std::string> out;
        for (auto& l : logLines())
            if (l.rfind("UninstallScanService", 0) == 0) out.push_back(l);
        return out;
    }

    std::shared_ptr<tessaly::FeatureInformation> feature_;
};

}  // namespace uninstalltest
