#pragma once
// The uninstaller fixture with the common folders computed for the fixture's user, a fake mdls
// answering per path, and readers of an application category's entries.

#include <map>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "tests/Tessaly/Scan/Uninstall/UninstallFixture.h"

namespace uninstalltest {

class UninstallFilesFixture : public UninstallFixture {
  protected:
    void SetUp() override {
        UninstallFixture::SetUp();
        savedFolders_ = UninstallScanService::regularFolderList();
        savedSpecial_ = UninstallScanService::specialApp();
        UninstallScanService::setRegularFolderList(
            UninstallScanService::getApplicationRegularFolder());
        UninstallScanService::setSpecialApp(UninstallScanService::getSpecialApp());
        lib_ = home() + "/Library";
    }
    void TearDown() override {
        UninstallScanService::setRegularFolderList(savedFolders_);
        UninstallScanService::setSpecialApp(savedSpecial_);
        UninstallFixture::TearDown();
    }

    // A fake mdls printing, for each path of the table, its text (and nothing for others).
    void mdlsAnswers(const std::map<std::string, std::string>& answers) {
        std::string script = "case \"$1\" in\n";
        for (const auto& [path, out] : answers)
            script += "  '" + path + "') printf '%s\\n' '" + out + "' ;;\n";
        writeTool("/usr/bin/mdls", script + "esac\n");
    }

    // An application record as the scan makes it, placed in "All".
    std::shared_ptr<CategoryInformation> record(const std::string& path, const std::string& title,
                                                Int levelInt = 1) {
        auto c = std::make_shared<CategoryInformation>(
            0, 3, title, platform::Image(), 0, "", rawValue(tessaly::CategoryInfomationKind::App),
            std::vector<URL>{URL::fileURLWithPath(path)},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature_, std::any(),
            levelInt, true);
        if (levelInt == 1) all()->childrenCateogry->push_back(c);
        return c;
    }

    struct Filled {
        int calls = 0;
        std::shared_ptr<tessaly::ScanFilesInformation> totals;
        std::shared_ptr<CategoryInformation> category;
    };
    Filled fill(const std::shared_ptr<CategoryInformation>& app,
                const std::optional<std::vector<std::string>>& paths = std::nullopt) {
        Filled f;
        UninstallScanService::scanListFromApps(
            feature_, app, nullptr, nullptr, nullptr,
            [&f](const auto& totals, const auto& category) {
                ++f.calls;
                f.totals = totals;
                f.category = category;
            },
            paths, dispatch_);
        return f;
    }

    // A launchd job as launchd reads it, at listPath: its label and the program it runs.
    void job(const std::string& listPath, const std::string& program) {
        platform::PlistDict list;
        std::string label = listPath.substr(listPath.rfind('/') + 1);
        label.resize(label.size() - 6);  // ".plist"
        list.set("Label", label);
        list.set("ProgramArguments",
                 platform::PlistValue(platform::PlistArray{platform::PlistValue(program)}));
        mkdir(listPath.substr(0, listPath.rfind('/')));
        ASSERT_TRUE(platform::writePlistFile(listPath, platform::PlistValue(std::move(list))));
    }

    static std::vector<std::string> entryPaths(const CategoryInformation& c) {
        std::vector<std::string> out;
        for (const auto& e : c.childrens) out.push_back(e->url.path());
        return out;
    }

    std::vector<std::string> savedFolders_, savedSpecial_;
    std::string lib_;
};

}  // namespace uninstalltest
