// What the Safari, Chrome and Firefox cleans share: a visit goes only from the store the scan
// read, a store another program holds says so, and a list rewritten as root keeps its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/SafariStores.h"
#include "tests/support/SqliteDatabase.h"

namespace privacystoretest {

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Rows = std::vector<std::vector<std::string>>;
using Status = PrivacyCleanService::PrivacyDeleteEnum;


class PrivacyStoreTest : public BrowserFixture {
  protected:
    // A browser as these tests see it: the folder of its visit store, the store's name as the
    // scan names it and as a case twin of it, its visits, and its sample, scan and clean.
    struct Browser {
        const char* name;
        std::string folder;
        const char* store;
        const char* twin;
        const char* countVisits;
        size_t visits;
        std::function<void()> make;
        std::function<std::shared_ptr<CategoryInformation>()> scan;
        std::function<PrivacyCleanService::CleanResult(std::shared_ptr<CategoryInformation>)>
            clean;
    };

    std::vector<Browser> browsers() {
        return {
            {"Safari", testsupport::safariFolder(home()), "History.db", "history.db",
             "select count(*) from history_visits", 3,
             [this] { testsupport::makeSampleSafariHistory(home()); },
             [this] { return scanSafari(); }, &PrivacyCleanService::cleanSafari},
            {"Chrome", testsupport::chromeProfile(home()), "History", "history",
             "select count(*) from visits", 3, [this] { testsupport::makeSampleChrome(home()); },
             [this] { return scanChrome(); }, &PrivacyCleanService::cleanChrome},
            {"Firefox", testsupport::firefoxProfile(home()), "places.sqlite", "Places.sqlite",
             "select count(*) from moz_historyvisits", 4,
             [this] { testsupport::makeSampleFirefox(home()); },
             [this] { return scanFirefox(); }, &PrivacyCleanService::cleanFirefox},
        };
    }

    void move(const std::string& from, const std::string& to) {
        std::filesystem::rename(host(from), host(to));
    }
    // Another folder holding the browser's sample stores, with the same ids.
    void makeOther(const Browser& b, const std::string& other) {
        move(b.folder, b.folder + ".scanned");
        b.make();
        move(b.folder, other);
        move(b.folder + ".scanned", b.folder);
    }
    std::string count(const std::string& store, const Browser& b) {
        Rows rows = testsupport::queryDatabase(store, b.countVisits);
        return rows.empty() ? "<none>" : rows[0][0];
    }
};

// Between the scan and the clean the visit store changes under the path the scan read. Another
// store there, or the folder swapped for a link to another, fails the visit "changed since the
// scan" and keeps every visit of what lies there; a twin spelt as the scan names the store is
// another file, and the visit goes from the one the scan read; a store another program holds
// fails the visit saying so.
TEST_F(PrivacyStoreTest, AVisitGoesOnlyFromTheStoreTheScanRead) {
    enum class Change { Replaced, LinkedFolder, CaseTwin, Held };
    const struct {
        const char* name;
        Change change;
    } changes[] = {
        {"the store replaced by another with the same ids", Change::Replaced},
        {"the folder replaced by a link to another inside the root", Change::LinkedFolder},
        {"a twin spelt as the scan names the store", Change::CaseTwin},
        {"the store held by another program", Change::Held},
    };
    for (const Browser& b : browsers()) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(b.name) + ": " + c.name);
            root().remove(home() + "/Library");
            b.make();
            const std::string scanned =
                b.folder + "/" + (c.change == Change::CaseTwin ? b.twin : b.store);
            if (c.change == Change::CaseTwin) move(b.folder + "/" + b.store, scanned);
            auto category = b.scan();
            FilePtr visits = item(*category, Kind::Visit);
            ASSERT_TRUE(visits);
            ASSERT_EQ(visits->childrens.size(), b.visits);
            FilePtr visit = visits->childrens[0];
            tick(visits, {0});
            const std::string other = b.folder + ".other";
            std::optional<testsupport::DatabaseLock> lock;
            switch (c.change) {
                case Change::Replaced:
                    makeOther(b, other);
                    move(other + "/" + b.store, b.folder + "/" + b.store);
                    break;
                case Change::LinkedFolder:
                    makeOther(b, other);
                    move(b.folder, b.folder + ".old");
                    symlink(b.folder, other);
                    break;
                case Change::CaseTwin:
                    makeOther(b, other);
                    move(other + "/" + b.store, b.folder + "/" + b.store);
                    break;
                case Change::Held:
                    lock.emplace(scanned);
                    break;
            }
            auto [status, failed] = b.clean(category);
            lock.reset();
            const std::string all = std::to_string(b.visits);
            const std::string one = std::to_string(b.visits - 1);
            switch (c.change) {
                case Change::Replaced:
                case Change::LinkedFolder:
                    EXPECT_EQ(visit->deleteStatus, browsertest::kError);
                    EXPECT_EQ(visit->deleteErrorDesc, "changed since the scan");
                    EXPECT_EQ(count(b.folder + "/" + b.store, b), all);
                    if (c.change == Change::LinkedFolder) {
                        EXPECT_EQ(count(b.folder + ".old/" + b.store, b), all);
                    }
                    break;
                case Change::CaseTwin:
                    EXPECT_EQ(visit->deleteStatus, kOK);
                    EXPECT_EQ(count(scanned, b), one);
                    EXPECT_EQ(count(b.folder + "/" + b.store, b), all);
                    break;
                case Change::Held:
                    EXPECT_EQ(visit->deleteStatus, browsertest::kError);
                    EXPECT_EQ(visit->deleteErrorDesc, scanned + " is in use by another program");
                    EXPECT_EQ(visits->deleteErrorDesc, visit->deleteErrorDesc);
                    EXPECT_EQ(count(scanned, b), all);
                    break;
            }
            EXPECT_EQ(status, c.change == Change::CaseTwin ? Status::Success : Status::Fail);
        }
    }
}

// Firefox's saved logins and Safari's download list are rewritten by a clean; run as root, the
// file keeps the user's owner, group and mode, and the list its format.
TEST_F(PrivacyStoreTest, ARewrittenListKeepsItsOwnerAndMode) {
    testsupport::makeSampleFirefox(home());
    platform::PlistArray entries;
    for (const char* id : {"A", "B"})
        entries.push_back(testsupport::downloadEntry(id, home() + "/Downloads/" + id,
                                                     platform::Date(1e9)));
    testsupport::writeSafariDownloads(home(), entries, platform::PlistFormat::Binary);
    const struct {
        const char* name;
        std::string file;
        Kind kind;
        std::function<std::shared_ptr<CategoryInformation>()> scan;
        std::function<PrivacyCleanService::CleanResult(std::shared_ptr<CategoryInformation>)>
            clean;
        const char* starts;
    } lists[] = {
        {"logins.json", testsupport::firefoxProfile(home()) + "/logins.json", Kind::LoginHistory,
         [this] { return scanFirefox(); }, &PrivacyCleanService::cleanFirefox, "{"},
        {"Downloads.plist", testsupport::safariDownloads(home()), Kind::Download,
         [this] { return scanSafari(); }, &PrivacyCleanService::cleanSafari, "bplist"},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        const std::string before = read(l.file);
        chown(l.file, 4242, 4243);
        chmod(l.file, 0600);
        auto category = l.scan();
        FilePtr row = item(*category, l.kind)->childrens.at(0);
        tick(item(*category, l.kind), {0});
        auto [status, failed] = l.clean(category);
        EXPECT_EQ(status, Status::Success);
        EXPECT_EQ(row->deleteStatus, kOK);
        struct stat st {};
        ASSERT_EQ(::lstat(host(l.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4243u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(read(l.file), before);
        EXPECT_TRUE(read(l.file).starts_with(l.starts));
    }
}

}  // namespace privacystoretest
