// The device-backup scan over fixture backup folders.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Scan/MasterScan/iTunesScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::iTunesScanService;
using State = SuperScanService::ScanState;

namespace {

// Runs the device-backup scan over made-up backup folders and checks titles, numbering, totals and
// the order of reports. Tests write the folders, usually with an Info.plist, attach them to a
// feature as category roots and call run(), which returns the result table once the scan is done.
// The support folder matters as well: the scan must leave nothing of its own there.
class BackupScanTest : public ScanFixture {
  protected:
    std::string backups() const {
        return home() + "/Library/Application Support/MobileSync/Backup";
    }
    std::string documents() const { return SuperScanService::supportFolder().path(); }

    void writePlist(const std::string& path, const platform::PlistValue& value,
                    platform::PlistFormat format = platform::PlistFormat::XML) {
        // Serialising can fail, so the result is checked before it is dereferenced.
        auto bytes = platform::serializePlist(value, format);
        ASSERT_TRUE(bytes);
        writeFile(path, *bytes);
    }

    // Takes any plist value, not just text, so that a test can store a display name of the wrong
    // type. The Device Name entry is a decoy: a title of "ignored" would mean the wrong key was
    // read.
    static platform::PlistValue named(platform::PlistValue name) {
        platform::PlistDict d;
        d.set("Device Name", "ignored");
        d.set("Display Name", std::move(name));
        return d;
    }

    // Waits for the scan before reading the recorder, so the returned table is complete. It is
    // keyed by category number, and each value holds the entries and their totals.
    tessaly::JunkResults run(const std::shared_ptr<FeatureInformation>& f, Recorder& r) {
        iTunesScanService::scaniTunesJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                          r.onJunkDone(), dispatch_);
        finish(r);
        return r.junk;
    }

    // Keyed by folder name because titles may be empty or equal, as with b3 and b4, and could not
    // tell the backups apart.
    static std::map<std::string, std::string> titlesByName(const SuperScanService::Entries& e) {
        std::map<std::string, std::string> m;
        for (const auto& entry : e) m[entry->url.lastPathComponent()] = entry->title;
        return m;
    }

    std::vector<std::string> documentNames() const {
        auto names = platform::FileManager::defaultManager()->contentsOfDirectory(documents());
        return names;
    }
};

}  // namespace

// Three outcomes are told apart. A dictionary with a text name gives that name, a dictionary
// without one gives an empty title, and a plist that is absent or not a dictionary leaves the
// folder name.
TEST_F(BackupScanTest, BackupsTakeTheirDisplayNameAndLeaveNoCopyBehind) {
    writePlist(backups() + "/b1/Info.plist", named("Alice’s iPhone"));
    writePlist(backups() + "/b2/Info.plist", named("iPad"), platform::PlistFormat::Binary);
    writePlist(backups() + "/b3/Info.plist", platform::PlistDict());  // no name
    writePlist(backups() + "/b4/Info.plist", named(42));              // not text
    writeFile(backups() + "/b5/Manifest.db", std::string(9, 'm'));    // no Info.plist
    writePlist(backups() + "/b6/Info.plist", platform::PlistArray{platform::PlistValue("x")});
    writePlist(backups() + "/b7/Info.plist", named("Hidden by a stranger"));
    // Occupies the name made of the folder name and Info.plist in the support folder. b7 has a
    // good display name, yet must fall back to its folder name, because the file already there may
    // be neither overwritten nor removed.
    writeFile(documents() + "/b7Info.plist", "not ours");
    // Outside the backup folder the same layout is an ordinary entry.
    writePlist(home() + "/Other/x/Info.plist", named("Not a backup"));

    auto f = feature(2);
    category(f, {backups()});
    // This root has the same layout with a valid name, so only its place outside the backup folder
    // can explain the title x.
    category(f, {home() + "/Other"});
    Recorder r(mainThread_);
    auto results = run(f, r);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(titlesByName(results.at(0).first), (std::map<std::string, std::string>{
                                                     {"b1", "Alice’s iPhone"},
                                                     {"b2", "iPad"},
                                                     {"b3", ""},
                                                     {"b4", ""},
                                                     {"b5", "b5"},
                                                     {"b6", "b6"},
                                                     {"b7", "b7"},
                                                 }));
    EXPECT_EQ(titlesByName(results.at(1).first), (std::map<std::string, std::string>{{"x", "x"}}));
    // Only the stranger's file is left, untouched.
    EXPECT_EQ(documentNames(), std::vector<std::string>{"b7Info.plist"});
    EXPECT_EQ(read(documents() + "/b7Info.plist"), "not ours");
    EXPECT_TRUE(r.allOnMain);
    EXPECT_TRUE(SuperScanService::scanStatusIs(2, State::end));
}

// Two roots feed one category, whose numbers and totals run across both. The empty file is counted
// but gets no entry, and the hidden one is left out altogether.
TEST_F(BackupScanTest, CategoryEntriesAreNumberedAcrossRootsAndTotalled) {
    writeFile(home() + "/R1/a", std::string(1, 'a'));
    writeFile(home() + "/R1/b/c", std::string(2, 'c'));
    writeFile(home() + "/R2/d", std::string(3, 'd'));
    writeFile(home() + "/R2/e", std::string(4, 'e'));
    writeFile(home() + "/R2/f", std::string(5, 'f'));
    writeFile(home() + "/R2/zero", "");
    writeFile(home() + "/R2/.hidden", std::string(6, 'h'));
    auto f = feature(2);
    category(f, {home() + "/R1", home() + "/R2"});
    Recorder r(mainThread_);
    auto results = run(f, r);
    const auto& [entries, totals] = results.at(0);
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"a", "b", "d", "e", "f"}));
    // R1 gives 0 and 1, and d from R2 goes on with 2.
    EXPECT_EQ(finderIDs(entries), iota(5));
    // a, d, e, f and zero make five files with 1 + 3 + 4 + 5 = 13 bytes. Folder b adds 2, which
    // gives the 15 in the report below.
    EXPECT_EQ(totals->fileNumber, 5);
    EXPECT_EQ(totals->fileSize, 13);
    EXPECT_EQ(totals->folderNumber, 1);
    EXPECT_EQ(totals->folderSize, 2);
    EXPECT_EQ(r.events, (std::vector<std::string>{"single 0 15", "done"}));
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("iTunes Scan Start")), 1);
}

// A category without roots is reported at once under its own number and ends the feature's
// scan state; a feature without categories completes with an empty table. Both let the
// progress reach its end.
TEST_F(BackupScanTest, NothingToWalkStillCompletes) {
    writeFile(backups() + "/b1/Manifest.db", std::string(9, 'm'));
    {
        auto f = feature(2);
        category(f, {backups()});
        auto rootless = category(f, {});
        // The number 7 differs from the category's position, 1, so the key in the table shows
        // which of the two is used for a category without roots.
        rootless->setFinderID(7);
        Recorder r(mainThread_);
        auto results = run(f, r);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results.at(0).first.size(), 1u);
        // at() throws if the key is missing, so this also proves that the report came under 7.
        EXPECT_TRUE(results.at(7).first.empty());
        EXPECT_EQ(results.at(7).second->fileNumber, 0);
        EXPECT_EQ(r.events.size(), 3u);
        EXPECT_EQ(r.events.back(), "done");
        EXPECT_TRUE(SuperScanService::scanStatusIs(2, State::end));
        // Progress may reach its end after done, so it is pumped for and not read at once.
        EXPECT_TRUE(pumpUntil([&] { return !r.percent.empty() && r.percent.back() == 1.0f; }));
    }
    {
        auto f = feature(3);
        Recorder r(mainThread_);
        auto results = run(f, r);
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(r.events, std::vector<std::string>{"done"});
        EXPECT_TRUE(SuperScanService::scanStatusIs(3, State::end));
    }
}

// A rootless category whose number is another category's position: the later report stands,
// and done still waits for both.
TEST_F(BackupScanTest, TwoReportsUnderOneKey) {
    writeFile(backups() + "/b1/Manifest.db", std::string(9, 'm'));
    auto f = feature(2);
    category(f, {backups()});
    auto rootless = category(f, {});
    // Gives the rootless category the key 0, which the backup category already has by position.
    rootless->setFinderID(0);
    Recorder r(mainThread_);
    auto results = run(f, r);
    // One key is left in the table, while the three events below show that both categories
    // reported. Completion therefore cannot be judged by the size of the table.
    EXPECT_EQ(results.size(), 1u);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events.back(), "done");
    EXPECT_EQ(r.doneCalls, 1);
}

TEST_F(BackupScanTest, RefusedWhileRunningAndCompletesAfterAStop) {
    for (int i = 0; i < 20; ++i) writeFile(backups() + "/b" + std::to_string(10 + i) + "/x", "12");
    auto f = feature(2);
    category(f, {backups()});
    // A feature already in the start state must be refused without a callback or even a start line
    // in the log.
    SuperScanService::setScanStatus(2, State::start);
    {
        Recorder r(mainThread_);
        iTunesScanService::scaniTunesJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                          r.onJunkDone(), dispatch_);
        // No done will come from a refused scan, so the queue is drained instead of waiting with
        // run().
        drain();
        EXPECT_EQ(r.doneCalls, 0);
        EXPECT_TRUE(logLines().empty());
    }
    // The refused call left the state at start. It has to be changed here, or the next scan would
    // be refused too; a suspended feature may be scanned.
    SuperScanService::setScanStatus(2, State::suspend);
    auto hook = std::make_shared<HookFileManager>();
    std::atomic<bool> stopped{false};
    // Stops the scan at the first item tested. The flag keeps later or parallel tests from
    // stopping it again, and the captured locals must outlive the run.
    hook->onDeletableTest = [&](const std::string&) {
        if (!stopped.exchange(true)) SuperScanService::stopScan(f);
    };
    tessaly::setFileManager(hook);
    Recorder r(mainThread_);
    auto results = run(f, r);
    EXPECT_EQ(r.doneCalls, 1);
    // Of the 20 backups only the one in hand at the stop is kept, and the category is still
    // reported.
    EXPECT_EQ(results.at(0).first.size(), 1u);
    EXPECT_TRUE(SuperScanService::scanStatusIs(2, State::end));
}
