// A browser store that cannot be read or written says why: in the kind, the category's
// description and the failed rows; and a clean never writes into a store its scan refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Encoding/JSON.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/SafariStores.h"
#include "tests/support/SqliteDatabase.h"

using namespace browsertest;
using tessaly::PrivacyCleanService;
using Status = PrivacyCleanService::PrivacyDeleteEnum;

namespace {

class StoreFailureTest : public BrowserFixture {
  protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        testsupport::makeSampleChrome(home());
        history_ = testsupport::chromeProfile(home()) + "/History";
    }
    void TearDown() override {
        platform::setAtomicWriteFault(nullptr);
        BrowserFixture::TearDown();
    }
    // The bytes of the page of History that holds the table's rows, overwritten.
    void corruptTable(const char* table) {
        const auto page = testsupport::queryDatabase(
            history_, std::string("select rootpage from sqlite_master where name = '") + table +
                          "'");
        const auto size = testsupport::queryDatabase(history_, "pragma page_size");
        ASSERT_EQ(page.size(), 1u);
        const long offset = (std::stol(page[0][0]) - 1) * std::stol(size[0][0]);
        std::fstream f(host(history_), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        const std::string garbage(std::stol(size[0][0]), '\xff');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        ASSERT_TRUE(f.good());
    }
    std::string history_;
};

TEST_F(StoreFailureTest, AStoreThatCannotBeReadSaysWhyInItsKindAndTheCategory) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"not a database", [&] { writeFile(history_, std::string(8192, 'x')); },
         history_ + " is not a database"},
        {"cut short", [&] {
             std::string bytes = read(history_);
             writeFile(history_, bytes.substr(0, 4096 + 100));
         },
         history_ + " is corrupt or cut short"},
        {"a corrupt page", [&] { corruptTable("visits"); }, history_ + " is corrupt or cut short"},
    };
    const std::string pristine = read(history_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(history_, pristine);
        c.spoil();
        auto category = scanChrome();
        FilePtr visits = item(*category, Kind::Visit);
        EXPECT_TRUE(visits->childrens.empty());
        EXPECT_EQ(visits->deleteErrorDesc, c.why);
        EXPECT_NE(category->description.find(std::string(visits->title) + ": " + c.why),
                  std::string::npos)
            << category->description;
    }
}

// Safari's download list that is no property list, or holds no list of downloads, says so.
TEST_F(StoreFailureTest, ASafariDownloadListThatCannotBeReadSaysWhy) {
    testsupport::makeSampleSafariHistory(home());
    const std::string list = testsupport::safariDownloads(home());
    const std::pair<std::string, std::string> cases[] = {
        {"not a list", list + " is not a property list"},
        {"<plist><dict><key>Other</key><array/></dict></plist>",
         list + " holds no list of downloads"},
    };
    for (const auto& [bytes, why] : cases) {
        SCOPED_TRACE(why);
        writeFile(list, bytes);
        auto category = scanSafari();
        FilePtr downloads = item(*category, Kind::Download);
        EXPECT_TRUE(downloads->childrens.empty());
        EXPECT_EQ(downloads->deleteErrorDesc, why);
        EXPECT_NE(category->description.find(why), std::string::npos) << category->description;
    }
}

// The scan refused the visits of History (a corrupt page) and read its downloads: a clean of a
// download fails with the reason and leaves the file as it was.
TEST_F(StoreFailureTest, ACleanNeverWritesIntoAStoreItsScanRefused) {
    corruptTable("visits");
    const std::string before = read(history_);
    auto category = scanChrome();
    ASSERT_TRUE(item(*category, Kind::Visit)->childrens.empty());
    FilePtr downloads = item(*category, Kind::Download);
    ASSERT_FALSE(downloads->childrens.empty());
    tick(downloads, {0});
    auto [status, failed] = PrivacyCleanService::cleanChrome(category);
    EXPECT_EQ(status, Status::Fail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->deleteErrorDesc,
              history_ + ": the scan could not read this store: nothing is written into it");
    EXPECT_EQ(read(history_), before);
}

// A saved-logins file that cannot be written again (the volume is full) fails its rows saying so.
TEST_F(StoreFailureTest, AFailedWriteSaysWhy) {
    testsupport::makeSampleFirefox(home());
    const std::string logins = testsupport::firefoxProfile(home()) + "/logins.json";
    auto category = scanFirefox();
    FilePtr saved = item(*category, Kind::LoginHistory);
    ASSERT_FALSE(saved->childrens.empty());
    tick(saved, {0});
    platform::setAtomicWriteFault([](const std::string&) { return ENOSPC; });
    const platform::URL savedLog = tessaly::LogService::shard().logPath();
    const std::string logFile = home() + "/clean.log";
    writeFile(logFile, "");
    tessaly::LogService::shard().setLogPath(platform::URL::fileURLWithPath(logFile, false));
    auto [status, failed] = PrivacyCleanService::cleanFirefox(category);
    tessaly::LogService::shard().setLogPath(savedLog);
    const std::string lines = read(logFile);
    EXPECT_NE(lines.find(":Info>:Browser store not cleaned: " + logins +
                         " could not be written: the volume is full\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(status, Status::Fail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->deleteErrorDesc, logins + " could not be written: the volume is full");
    EXPECT_EQ(read(logins), testsupport::sampleLogins());
}

// A history on a full volume: the clean cannot write its journal, fails the rows saying so
// and leaves the store as it was.
TEST_F(StoreFailureTest, AStoreOnAFullVolumeFailsItsRowsSayingSo) {
    WITH_PRIVATE_MOUNTS({
        const std::string profile = testsupport::chromeProfile(home());
        const std::string aside = home() + "/aside";
        ASSERT_TRUE(std::filesystem::create_directories(host(aside)));
        std::filesystem::copy(host(profile), host(aside),
                              std::filesystem::copy_options::recursive);
        ASSERT_TRUE(testsupport::mountSmallVolume(root(), profile, 4 << 20));
        std::filesystem::copy(host(aside), host(profile),
                              std::filesystem::copy_options::recursive);
        {
            // The rest of the volume taken by a file of its own.
            std::ofstream filler(host(profile + "/filler"), std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                filler.flush();
        }
        const std::string before = read(history_);
        auto category = scanChrome();
        FilePtr visits = item(*category, Kind::Visit);
        ASSERT_FALSE(visits->childrens.empty());
        tick(visits, {0});
        auto [status, failed] = PrivacyCleanService::cleanChrome(category);
        EXPECT_EQ(status, Status::Fail);
        ASSERT_FALSE(failed.empty());
        for (const auto& row : failed)
            EXPECT_EQ(row->deleteErrorDesc, history_ + " could not be written: the volume is full");
        EXPECT_EQ(read(history_), before);
    });
}

// A store swapped for a link out of the root between scan and clean is refused, saying so.
TEST_F(StoreFailureTest, AStoreLinkedOutAfterTheScanIsRefusedSayingSo) {
    testsupport::OutsideFolder outside;
    testsupport::makeSampleFirefox(home());
    const std::string logins = testsupport::firefoxProfile(home()) + "/logins.json";
    auto firefox = scanFirefox();
    tick(item(*firefox, Kind::LoginHistory), {0});
    auto chrome = scanChrome();
    tick(item(*chrome, Kind::Visit), {0});
    for (const std::string& store : {logins, history_}) {
        const std::string target = outside.path() + "/" + store.substr(store.rfind('/') + 1);
        ASSERT_EQ(::rename(host(store).c_str(), target.c_str()), 0);
        root().rawSymlink(store, target);
    }
    auto [fs, ffailed] = PrivacyCleanService::cleanFirefox(firefox);
    ASSERT_EQ(ffailed.size(), 1u);
    EXPECT_EQ(ffailed[0]->deleteErrorDesc, logins + " is a link, which is not followed");
    auto [cs, cfailed] = PrivacyCleanService::cleanChrome(chrome);
    ASSERT_EQ(cfailed.size(), 1u);
    EXPECT_EQ(cfailed[0]->deleteErrorDesc, history_ + " leads out of the file-system root");
}

}  // namespace
