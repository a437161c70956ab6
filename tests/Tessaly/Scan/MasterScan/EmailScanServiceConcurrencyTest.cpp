// The mail scan over a fixture Library/Mail tree.
#include <gtest/gtest.h>

#include "Platform/System/UserIdentity.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::CategoryInfomationKind;
using tessaly::EmailScanService;

namespace {

// Runs the mail scan end to end over a temporary home and checks which items each category gets
// and how its totals add up. A test writes files, builds a feature whose categories carry the
// roots, and passes it to run, which starts the scan on the fixture's serial queue, pumps the main
// loop until the run reports done and returns the recorded results by category index. One test
// covers the attachment walk over the Mail folder, one the older-system walk over the category's
// own roots, and one the flat listing used for other categories. Paths are compared relative and
// sorted, so walk order plays no part.
class MailScanTest : public ScanFixture {
  protected:
    // The system version is global and outlives the test, so it is put back here, where a failed
    // assertion cannot skip it; later tests would otherwise take the older-system path.
    void TearDown() override {
        platform::resetOSVersion();
        ScanFixture::TearDown();
    }

    std::string mail() const { return home() + "/Library/Mail"; }

    // The callbacks hold the address of r, so r must outlive the run; finish also drains the loop,
    // so late calls land before the results are read.
    tessaly::JunkResults run(const std::shared_ptr<FeatureInformation>& f, Recorder& r) {
        EmailScanService::scanEmailJunk(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                        r.onJunkDone(), dispatch_);
        finish(r);
        return r.junk;
    }

    // Paths of the entries, relative to base, sorted.
    static std::vector<std::string> relative(const SuperScanService::Entries& entries,
                                             const std::string& base) {
        std::vector<std::string> out;
        for (auto& e : entries) {
            std::string p = e->url.path();
            // A path outside base is kept whole, so an item from a wrong root shows up in the
            // comparison instead of being cut to something plausible.
            out.push_back(p.rfind(base, 0) == 0 ? p.substr(base.size() + 1) : p);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(MailScanTest, AttachmentWalkTakesFilesFourLevelsDownBelowAnAttachmentsFolder) {
    // Levels count from the Mail folder: V9 is 1, Box 2, Attachments 3, so a.pdf is at 4 and
    // b.pdf, with no Box above it, only at 3.
    const struct {
        std::string path;
        int size;
        bool taken;
    } items[] = {
        {"V9/Box/Attachments/a.pdf", 10, true},        // level 4
        {"V9/Attachments/b.pdf", 10, false},           // level 3
        {"V9/Box/Attachments/m1/2/c.jpg", 10, true},   // level 6
        {"V9/Box/Attachments/sub/e.txt", 10, true},    // a folder below is entered, not taken
        {"V9/Box/attachments/d.pdf", 10, false},       // lower case
        {"V9/Box/Attachments/empty.bin", 0, false},    // measured 0
        {"V9/Box/Attachments/.hidden.png", 10, true},  // hidden items are listed
        {"V9/Box/Messages/x.emlx", 10, false},
    };
    for (const auto& item : items) writeFile(mail() + "/" + item.path, std::string(item.size, 'x'));
    std::vector<std::string> expected;
    for (const auto& item : items)
        if (item.taken) expected.push_back(item.path);
    std::sort(expected.begin(), expected.end());

    auto f = feature(1);
    // The category's own roots play no part on current systems.
    category(f, {home() + "/Elsewhere"}, CategoryInfomationKind::EmailAttachment);
    // Bait: if the category's root were walked, this file would appear under its full path and add
    // 10 to the size.
    writeFile(home() + "/Elsewhere/ignored.pdf", std::string(10, 'i'));
    Recorder r(mainThread_);
    auto results = run(f, r);
    ASSERT_EQ(results.size(), 1u);
    const auto& [entries, totals] = results.at(0);
    EXPECT_EQ(relative(entries, mail()), expected);
    EXPECT_EQ(totals->fileNumber, 5);  // the empty file was taken, though it makes no entry
    EXPECT_EQ(totals->folderNumber, 0);
    // Four taken rows of 10 bytes each. This and the file count are written by hand, so a new row
    // in the table must be added to both.
    EXPECT_EQ(totals->fileSize, 40);
    EXPECT_EQ(r.events, (std::vector<std::string>{"single 0 40", "done"}));
    for (auto& e : entries) EXPECT_EQ(e->fileKind, tessaly::rawValue(tessaly::FilesKind::File));
}

TEST_F(MailScanTest, OlderSystemsWalkTheCategoryRootsAndTakeEverything) {
    platform::setOSVersion(10, 13, 6);
    // Must not be found here: its 10 bytes would push the file total past 9.
    writeFile(mail() + "/V9/Box/Attachments/a.pdf", std::string(10, 'a'));
    const std::string own = home() + "/OwnRoot";
    writeFile(own + "/top.txt", std::string(4, 't'));
    writeFile(own + "/.hidden", std::string(2, 'h'));
    writeFile(own + "/deep/er/file", std::string(3, 'f'));
    auto f = feature(1);
    category(f, {own}, CategoryInfomationKind::EmailAttachment);
    Recorder r(mainThread_);
    auto results = run(f, r);
    const auto& [entries, totals] = results.at(0);
    EXPECT_EQ(relative(entries, own),
              (std::vector<std::string>{".hidden", "deep", "deep/er", "deep/er/file", "top.txt"}));
    EXPECT_EQ(totals->fileSize, 9);
    // The 3 bytes of deep/er/file count once for deep and once for deep/er, besides their share in
    // the file total of 4 + 2 + 3.
    EXPECT_EQ(totals->folderSize, 6);
}

TEST_F(MailScanTest, OtherCategoriesListOnlyTheVisibleChildrenOfTheirRoots) {
    const std::string downloads = home() + "/Library/Containers/com.apple.mail/Data/Mail Downloads";
    writeFile(downloads + "/invoice.pdf", std::string(20, 'i'));
    writeFile(downloads + "/.secret", std::string(20, 's'));
    writeFile(downloads + "/Folder/a", std::string(5, 'a'));
    writeFile(downloads + "/Folder/b", std::string(6, 'b'));
    writeFile(downloads + "/Bundle.app/Contents/x", std::string(7, 'x'));
    auto f = feature(1);
    category(f, {mail()}, CategoryInfomationKind::EmailAttachment);  // no Mail folder at all
    category(f, {downloads});
    Recorder r(mainThread_);
    auto results = run(f, r);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results.at(0).first.empty());
    EXPECT_EQ(results.at(0).second->fileNumber, 0);
    const auto& [entries, totals] = results.at(1);
    EXPECT_EQ(relative(entries, downloads),
              (std::vector<std::string>{"Bundle.app", "Folder", "invoice.pdf"}));
    // Folder holds 5 + 6 and Bundle.app 7: a folder is listed as one item but measured with all it
    // contains.
    EXPECT_EQ(totals->folderSize, 11 + 7);
    EXPECT_EQ(totals->fileSize, 20);
    // Categories may finish in either order, so their lines are sorted; only done has a fixed
    // place, at the end. The 38 is 18 in folders plus 20 in files.
    std::vector<std::string> singles(r.events.begin(), r.events.end() - 1);
    std::sort(singles.begin(), singles.end());
    EXPECT_EQ(singles, (std::vector<std::string>{"single 0 0", "single 1 38"}));
    // The direct children only: nothing below Folder or Bundle.app was reported.
    EXPECT_EQ(r.progress.size(), 3u);
}
