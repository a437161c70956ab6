#pragma once
// A temporary root for Safari's scan and removal: the shared file managers reset, Safari's kind
// images registered, and a scan of one Safari category that waits for its finish.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Image.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/support/SafariStores.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace safaritest {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using Kind = tessaly::PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;

inline const char* const kKindImages[] = {"VisitHistory", "LastTabs",         "AutoFill",
                                          "LocalStorage", "DownloadsHistory", "Cookies"};

class SafariFixture : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        for (const char* name : kKindImages)
            platform::Image::registerNamed(name, platform::Image::withName(name));
    }
    void TearDown() override {
        tessaly::setFileManager(nullptr);
        platform::Image::clearRegisteredNames();
        TempRootTest::TearDown();
    }

    static std::shared_ptr<CategoryInformation> safariCategory(Int finderID = 0) {
        return std::make_shared<CategoryInformation>(
            0, finderID, "Safari", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
    }

    // Runs Safari's scan into the category and waits for its finish; the finish count is in
    // finishCalls_.
    std::shared_ptr<CategoryInformation> scan(
        std::shared_ptr<CategoryInformation> category = safariCategory()) {
        struct Finishes {
            testsupport::Signal signal;
            int calls = 0;
        };
        auto state = std::make_shared<Finishes>();
        tessaly::PrivacyScanService::scanSafari(
            category, [state] { state->signal.update([&] { ++state->calls; }); });
        EXPECT_TRUE(state->signal.waitFor([&] { return state->calls > 0; }))
            << "the scan did not finish";
        std::lock_guard<std::mutex> lock(state->signal.mutex());
        finishCalls_ = state->calls;
        return category;
    }

    // The kind items by finderID (the order of the table), whatever order they came in.
    static std::vector<FilePtr> byFinderID(const CategoryInformation& category) {
        std::vector<FilePtr> items = category.childrens;
        std::sort(items.begin(), items.end(),
                  [](const FilePtr& a, const FilePtr& b) { return a->finderID() < b->finderID(); });
        return items;
    }

    static FilePtr item(const CategoryInformation& category, Kind kind) {
        for (const FilePtr& i : category.childrens)
            if (const Kind* k = std::any_cast<Kind>(&i->attachInformation); k && *k == kind)
                return i;
        return nullptr;
    }

    static std::string key(const FileInformation& row) {
        const std::string* k = std::any_cast<std::string>(&row.attachInformation);
        return k ? *k : "<none>";
    }

    // Ticks the rows at these positions and sets the item's box as the application would.
    static void tick(const FilePtr& kindItem, const std::vector<size_t>& rows) {
        for (size_t j : rows) kindItem->childrens.at(j)->state = 1;
        kindItem->state = rows.empty() ? 0 : rows.size() == kindItem->childrens.size() ? 1 : -1;
    }

    int finishCalls_ = 0;
};

}  // namespace safaritest
