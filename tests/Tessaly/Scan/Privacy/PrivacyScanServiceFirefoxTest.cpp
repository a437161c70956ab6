// Firefox's profile choice and scan over stores made as Firefox keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Base/Date.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;

namespace {

class FirefoxScanTest : public BrowserFixture {
  protected:
    // The scan names the profiles folder "profiles"; what it records is the folder as Firefox
    // spells it on disk, "Profiles".
    std::string codeProfiles() const { return testsupport::firefoxProfiles(home()); }
    // The profile a scan read, from its Visit History item's store.
    std::string scannedProfile() {
        auto c = scanFirefox();
        std::string places = c->childrens.at(0)->url.path();
        return places.substr(0, places.size() - std::string("/places.sqlite").size());
    }
};

TEST_F(FirefoxScanTest, TheProfileIsTheDefaultFolderOfTheGreatestExtension) {
    const std::string profiles = testsupport::firefoxProfiles(home());
    struct Case {
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::string profile;  // "" for none
    } const cases[] = {
        {{"a1.default", "b2.default-release"}, {}, "b2.default-release"},
        {{"z9.default", "a1.default"}, {}, "z9.default"},  // a tie: the later listed
        {{"a1.default"}, {"x.default-release"}, "a1.default"},
        {{"other"}, {"x.default"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        root().remove(profiles);
        for (const auto& f : c.folders) mkdir(profiles + "/" + f);
        for (const auto& f : c.files) writeFile(profiles + "/" + f, "");
        // Found in the "Profiles" folder Firefox makes, and named as it is spelt there.
        EXPECT_EQ(scannedProfile(), c.profile.empty() ? "" : codeProfiles() + "/" + c.profile);
    }
    // Without a profile the stores are looked for at the top of the file system, and not made.
    auto c = scanFirefox();
    ASSERT_EQ(c->childrens.size(), 8u);
    for (const auto& it : c->childrens) EXPECT_TRUE(it->childrens.empty()) << it->title;
    EXPECT_EQ(c->childrens[0]->url.path(), "/places.sqlite");
    EXPECT_FALSE(exists("/places.sqlite"));
}

// A login name holding ".default" lies on every entry's path: only the entry's own name
// counts.
class FirefoxDottedLoginTest : public FirefoxScanTest {
  protected:
    std::string fixtureUserName() const override { return "ann.default"; }
};

TEST_F(FirefoxDottedLoginTest, TheProfileTestLooksAtTheEntrysNameOnly) {
    const std::string profiles = testsupport::firefoxProfiles(home());
    mkdir(profiles + "/a1.default");
    mkdir(profiles + "/z9.zzz");
    EXPECT_EQ(scannedProfile(), codeProfiles() + "/a1.default");
    root().remove(profiles + "/a1.default");
    EXPECT_EQ(scannedProfile(), "");
}

TEST_F(FirefoxScanTest, EightKindItemsWithTheirRows) {
    testsupport::makeSampleFirefox(home());
    mkdir(testsupport::firefoxProfile(home(), "a1.default"));
    auto c = scanFirefox();
    ASSERT_EQ(c->childrens.size(), 8u);
    const char* titles8[] = {"Visit History",  "Download History", "Download File History",
                             "Search History", "Cookies",          "Auto Fills Value",
                             "Login History",  "LocalStorage"};
    const char* sources[] = {"/places.sqlite", "/places.sqlite",  "/places.sqlite",
                             "/places.sqlite", "/cookies.sqlite", "/formhistory.sqlite",
                             "/logins.json",   "/storage/default"};
    const std::string profile = codeProfiles() + "/b2.default-release";
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(c->childrens[i]->title, titles8[i]);
        EXPECT_EQ(c->childrens[i]->finderID(), static_cast<Int>(i));
        EXPECT_EQ(c->childrens[i]->url.path(), profile + sources[i]);
    }

    // Each visit is keyed by its own id (pages by id, a page's visits latest first).
    FilePtr visits = item(*c, Kind::Visit);
    EXPECT_EQ(keys(visits), (std::vector<std::string>{"41", "40", "42", "43"}));
    EXPECT_EQ(titles(visits)[0], "https://one.example/a");
    EXPECT_EQ(platform::iso8601(visits->childrens[0]->date), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(platform::iso8601(visits->childrens[1]->date), "2020-09-13T12:26:40.000Z");
    EXPECT_EQ(platform::iso8601(visits->childrens[2]->date), "1970-01-01T00:00:00.000Z");

    // The state annotation is no download; the deleted file has no file row.
    FilePtr downloads = item(*c, Kind::Download);
    EXPECT_EQ(keys(downloads), (std::vector<std::string>{"50", "52"}));
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"Report%20Final.pdf", "gone.zip"}));
    EXPECT_EQ(platform::iso8601(downloads->childrens[0]->date), "2023-11-14T22:13:20.000Z");
    FilePtr files = item(*c, Kind::DownloadFile);
    ASSERT_EQ(files->childrens.size(), 1u);
    EXPECT_EQ(files->childrens[0]->url.path(), home() + "/Downloads/Report Final.pdf");
    EXPECT_EQ(key(*files->childrens[0]), "<none>");

    // The keyword's id, not the page's.
    EXPECT_EQ(keys(item(*c, Kind::Search)), std::vector<std::string>{"60"});
    EXPECT_EQ(titles(item(*c, Kind::Search)), std::vector<std::string>{"kw"});
    EXPECT_EQ(keys(item(*c, Kind::Cookies)), std::vector<std::string>{"70"});
    EXPECT_EQ(keys(item(*c, Kind::AutoValue)), std::vector<std::string>{"80"});

    // Elements without a whole-number id are passed over.
    FilePtr logins = item(*c, Kind::LoginHistory);
    EXPECT_EQ(keys(logins), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(titles(logins), (std::vector<std::string>{"https://a.example/login", ""}));
    EXPECT_DOUBLE_EQ(logins->childrens[0]->date.timeIntervalSince1970(), 1700000000.123);
    EXPECT_DOUBLE_EQ(logins->childrens[1]->date.timeIntervalSince1970(), 0.001);

    FilePtr storage = item(*c, Kind::LocalStorage);
    ASSERT_EQ(storage->childrens.size(), 2u);
    EXPECT_EQ(storage->childrens[0]->size, 4);
    EXPECT_EQ(storage->childrens[0]->parentFinderID, 7);
}

// Firefox's own moz_cookies has no baseDomain: its rows are listed and titled by their host. A
// table the store lacks empties its kind with one log line naming the store.
TEST_F(FirefoxScanTest, AbsentColumnsReadAsEmptyAndAbsentTablesAsNoRows) {
    const std::string profile = testsupport::firefoxProfile(home());
    testsupport::makeSampleFirefox(home());
    testsupport::makeDatabase(profile + "/places.sqlite",
                              "drop table moz_keywords; drop index moz_historyvisits_placedateindex;"
                              " drop index moz_historyvisits_dateindex;"
                              " alter table moz_historyvisits drop column "
                              "visit_date;");
    // The library's log, in this root.
    const platform::URL savedLog = tessaly::LogService::shard().logPath();
    const std::string logFile = home() + "/scan.log";
    writeFile(logFile, "");
    tessaly::LogService::shard().setLogPath(platform::URL::fileURLWithPath(logFile, false));
    auto c = scanFirefox();
    tessaly::LogService::shard().setLogPath(savedLog);
    const std::string lines = read(logFile);

    FilePtr cookies = item(*c, Kind::Cookies);
    EXPECT_EQ(keys(cookies), std::vector<std::string>{"70"});
    EXPECT_EQ(titles(cookies), std::vector<std::string>{".example.com"});
    EXPECT_EQ(platform::iso8601(cookies->childrens[0]->date), "2023-11-14T22:13:20.000Z");
    FilePtr visits = item(*c, Kind::Visit);
    ASSERT_EQ(visits->childrens.size(), 4u);
    for (const auto& row : visits->childrens)  // no visit_date: "1"
        EXPECT_EQ(platform::iso8601(row->date), "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(item(*c, Kind::Search)->childrens.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("moz_keywords"), std::string::npos) << lines;
    EXPECT_NE(lines.find(codeProfiles() + "/b2.default-release/places.sqlite"), std::string::npos)
        << lines;
}

// Logins that cannot be read give an empty item that says why, in the item, the category and
// one log line naming the file.
TEST_F(FirefoxScanTest, LoginsThatCannotBeReadGiveAnEmptyItemThatSaysWhy) {
    const std::string profile = testsupport::firefoxProfile(home());
    const std::string logins = profile + "/logins.json";
    testsupport::makeFirefoxStores(profile);
    struct Case {
        std::function<void()> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {[&] { writeFile(logins, "{\"logins\":{\"id\":1}}"); }, logins + " holds no list of logins"},
        {[&] { writeFile(logins, "{\"logins\":[{\"id\":1}"); }, logins + " is not a JSON object"},
        {[&] { writeFile(logins, "[]"); }, logins + " is not a JSON object"},
        {[&] { writeFile(logins, ""); }, logins + " is not a JSON object"},
        // Past the cap the file is not read at all (sparse here, so it costs no disk).
        {[&] { writeFile(logins, std::int64_t(210000000)); },
         logins + " is too large (210 MB, limit 192 MiB)"},
        // A link out of the root is not followed.
        {[&] { root().rawSymlink(logins, "/etc/passwd"); }, ""},
    };
    for (const auto& c : cases) {
        root().remove(logins);
        c.make();
        SCOPED_TRACE(c.why);
        const platform::URL savedLog = tessaly::LogService::shard().logPath();
        const std::string logFile = home() + "/scan.log";
        writeFile(logFile, "");
        tessaly::LogService::shard().setLogPath(platform::URL::fileURLWithPath(logFile, false));
        auto category = scanFirefox();
        tessaly::LogService::shard().setLogPath(savedLog);
        const std::string lines = read(logFile);
        FilePtr kind = item(*category, Kind::LoginHistory);
        EXPECT_TRUE(kind->childrens.empty());
        if (c.why.empty()) {  // a link: refused, with its own reason
            EXPECT_FALSE(kind->deleteErrorDesc.empty());
            continue;
        }
        EXPECT_EQ(kind->deleteErrorDesc, c.why);
        EXPECT_NE(category->description.find(c.why), std::string::npos) << category->description;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find(":Info>:Browser data file not read: " + c.why + "\n"),
                  std::string::npos)
            << lines;
    }
}

// The volume folds case: the file Firefox wrote is found under any spelling.
TEST_F(FirefoxScanTest, LoginsAreFoundUnderAnySpelling) {
    const std::string profile = testsupport::firefoxProfile(home());
    testsupport::makeFirefoxStores(profile);
    for (const char* name : {"Logins.json", "LOGINS.JSON"}) {
        SCOPED_TRACE(name);
        root().remove(profile + "/logins.json");
        root().remove(profile + "/Logins.json");
        writeFile(profile + "/" + name, testsupport::sampleLogins());
        FilePtr kind = item(*scanFirefox(), Kind::LoginHistory);
        EXPECT_EQ(kind->url.path(), profile + "/" + name);
        EXPECT_EQ(kind->childrens.size(), 2u);  // the sample's two login rows
    }
}

}  // namespace
