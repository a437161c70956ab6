#pragma once
// Chrome's and Firefox's stores under a test root, built with SQLite and plain files the way
// the browsers keep them, and a fixture that scans and cleans one browser category. Paths are
// logical, under "/Users/<login>".
//
// The sample stores give visit, keyword and page ids that differ, download targets with "%20"
// and "file://" (one of them deleted), a login with an empty user name, a form value holding a
// ",", and a logins.json with valid, id-less, non-object and text-id elements.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Image.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace testsupport {

std::string chromeFolder(const std::string& home);
std::string chromeProfile(const std::string& home, const std::string& name = "Default");
std::string firefoxProfiles(const std::string& home);
std::string firefoxProfile(const std::string& home, const std::string& name = "b2.default-release");

// The stores' tables as Chromium writes them, in History, Cookies, Login Data and Web Data.
void makeChromeStores(const std::string& profile);
// Rows of Chromium's tables, as statements, with the columns it requires.
std::string chromePage(std::int64_t id, const std::string& url, const std::string& title,
                       std::int64_t visitCount);
std::string chromeVisit(std::int64_t id, std::int64_t page, std::int64_t time);
std::string chromeDownload(std::int64_t id, const std::string& target, std::int64_t start);
// One address of a download's redirect chain.
std::string chromeDownloadChain(std::int64_t id, std::int64_t index, const std::string& url);
std::string chromeCookie(const std::string& host, std::int64_t created);
std::string chromeLogin(const std::string& origin, const std::string& realm,
                        const std::string& user, std::int64_t created);
// History: pages 1 "https://one.example/a" "One", 2 "https://two.example/" untitled, 3 a search
// page titled "find/Results"; visits 30 and 31 of page 1 (13300000000000000 and
// 13300000001000000), 32 of page 2 at time 0; downloads 7 of "file:///Users/<login>/
// Downloads/My%20File.zip" (the file made, fetched through two addresses) and 8 of
// ".../gone.pdf" (no file, one address); two search terms of page 3. Cookies: ".example.com"
// and "host.example". Login Data: alice at https://a.example/ and an empty user at
// https://b.example/. Web Data: "email" and "city" "Paris, France". Local Storage: a folder
// "leveldb" and a journal file.
void makeSampleChrome(const std::string& home, const std::string& name = "Default");

// The stores' tables as Firefox writes them, in places.sqlite (moz_bookmarks left out when
// asked), cookies.sqlite (no baseDomain) and formhistory.sqlite.
void makeFirefoxStores(const std::string& profile, bool bookmarks = true);
// places: pages 1 "https://one.example/a" (visits 40 and 41), 2 "https://two.example/" (visit
// 42 without a time), 3 bookmarked (visit 43); annotations 50 of "file:///Users/<login>/
// Downloads/Report%20Final.pdf" (the file made, dateAdded 1.7e15), 51 a state annotation, 52 of
// ".../gone.zip" (no file); keyword 60 "kw" of page 1. cookies 70, form history 80. logins.json:
// id 1, an id-less element, a text, a text id "2", id 3 without time or form address. Site
// storage: two folders. profiles.ini beside the Profiles folder, as Firefox writes it.
void makeSampleFirefox(const std::string& home, const std::string& name = "b2.default-release",
                       bool bookmarks = true);
std::string sampleLogins();

}  // namespace testsupport

namespace browsertest {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using Kind = tessaly::PrivacyScanService::BrowserOperationStatus;
using FilePtr = std::shared_ptr<FileInformation>;

inline constexpr Int kNone = tessaly::rawValue(tessaly::DeleteStatus::None);
inline constexpr Int kDeleting = tessaly::rawValue(tessaly::DeleteStatus::Deleteing);
inline constexpr Int kOK = tessaly::rawValue(tessaly::DeleteStatus::DeleteSuccess);
inline constexpr Int kError = tessaly::rawValue(tessaly::DeleteStatus::DeleteError);

class BrowserFixture : public testsupport::TempRootTest {
  protected:
    // The process's own account, so the downloaded files a test makes belong to the user.
    std::string fixtureUserName() const override {
        return platform::accountName(::geteuid()).value_or("alice");
    }

    void TearDown() override {
        tessaly::setFileManager(nullptr);
        platform::Image::clearRegisteredNames();
        TempRootTest::TearDown();
    }

    static std::shared_ptr<CategoryInformation> category(const std::string& title,
                                                         Int finderID = 0) {
        return std::make_shared<CategoryInformation>(
            0, finderID, title, platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
    }

    std::shared_ptr<CategoryInformation> scanChrome(const std::string& profile = "Default") {
        auto c = category("Chrome");
        int finishes = 0;
        tessaly::PrivacyScanService::scanChrome(c, profile, [&] { ++finishes; });
        EXPECT_EQ(finishes, 1);
        return c;
    }
    // Safari's scan ends on a runner of its own: this waits for its finish.
    std::shared_ptr<CategoryInformation> scanSafari() {
        auto c = category("Safari");
        auto finished = std::make_shared<testsupport::Signal>();
        auto finishes = std::make_shared<int>(0);
        tessaly::PrivacyScanService::scanSafari(
            c, [finished, finishes] { finished->update([&] { ++*finishes; }); });
        EXPECT_TRUE(finished->waitFor([&] { return *finishes > 0; })) << "no finish";
        return c;
    }
    std::shared_ptr<CategoryInformation> scanFirefox() {
        auto c = category("Firefox");
        int finishes = 0;
        tessaly::PrivacyScanService::scanFirefox(c, [&] { ++finishes; });
        EXPECT_EQ(finishes, 1);
        return c;
    }

    static FilePtr item(const CategoryInformation& c, Kind kind) {
        for (const FilePtr& i : c.childrens)
            if (const Kind* k = std::any_cast<Kind>(&i->attachInformation); k && *k == kind)
                return i;
        ADD_FAILURE() << "no kind item";
        return nullptr;
    }

    static std::string key(const FileInformation& row) {
        if (const auto* k = std::any_cast<std::string>(&row.attachInformation)) return *k;
        if (const auto* n = std::any_cast<tessaly::Int>(&row.attachInformation))
            return std::to_string(*n);
        if (const auto* list = std::any_cast<std::vector<std::string>>(&row.attachInformation)) {
            std::string s = "[";
            for (const auto& part : *list) s += part + "|";
            return s + "]";
        }
        return "<none>";
    }
    static std::vector<std::string> keys(const FilePtr& kindItem) {
        std::vector<std::string> k;
        for (const auto& row : kindItem->childrens) k.push_back(key(*row));
        return k;
    }
    static std::vector<std::string> titles(const FilePtr& kindItem) {
        std::vector<std::string> t;
        for (const auto& row : kindItem->childrens) t.push_back(row->title);
        return t;
    }

    // Ticks the rows at these positions and sets the item's box as the application would.
    static void tick(const FilePtr& kindItem, const std::vector<size_t>& rows) {
        for (size_t j : rows) kindItem->childrens.at(j)->state = 1;
        kindItem->state = rows.empty() ? 0 : rows.size() == kindItem->childrens.size() ? 1 : -1;
    }
};

}  // namespace browsertest
