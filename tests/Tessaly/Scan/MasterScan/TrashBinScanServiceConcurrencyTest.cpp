// The trash scan over fixture trash folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/PrivateMounts.h"

using namespace scantest;
using tessaly::CategoryInfomationKind;
using tessaly::TrashBinScanService;

namespace {

// Runs the trash scan over a user trash and a volume's trash and checks the entries it puts into
// the categories. Unlike the other two scans, the result is read from each category's childrens
// and size, not from a result table, and the callbacks arrive on the main thread. run() starts the
// scan and waits for it, so the categories may be read as soon as it returns.
class TrashScanTest : public ScanFixture {
  protected:
    void SetUp() override {
        // The base fixture is set up first because the paths below are built from its home().
        ScanFixture::SetUp();
        trash_ = home() + "/.Trash";
        volumeTrash_ = "/Volumes/Backup/.Trashes/501";
    }

    void run(const std::shared_ptr<FeatureInformation>& f, Recorder& r) {
        TrashBinScanService::scanTrashBin(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                          r.onFeatureDone(), "Other Trash Bins", dispatch_);
        finish(r);
    }

    // Looks an entry up by title, not by position, so tests do not depend on the listing order.
    // Gives null when there is no such entry, which some tests expect; the first match wins if
    // titles repeat. A bundle is found without its extension, as "Tool".
    static std::shared_ptr<FileInformation> named(const std::shared_ptr<CategoryInformation>& c,
                                                  const std::string& title) {
        for (auto& e : c->childrens)
            if (e->title == title) return e;
        return nullptr;
    }

    std::string trash_, volumeTrash_;
};

}  // namespace

TEST_F(TrashScanTest, TakesWhatLiesDirectlyInTheTrashAndFillsTheCategories) {
    // 1000 files of 7 bytes, two levels down: the walk must add them up to 7000 for one entry and
    // list none of them.
    for (int i = 0; i < 1000; ++i) writeFile(trash_ + "/Old Project/src/f" + std::to_string(i), 7);
    writeFile(trash_ + "/report.pdf", std::string(500, 'r'));
    writeFile(trash_ + "/.DS_Store", std::string(6, 'd'));
    writeFile(trash_ + "/empty.txt", "");
    mkdir(trash_ + "/Empty Folder");
    writeFile(trash_ + "/Tool.app/Contents/MacOS/tool", std::string(300, 't'));
    writeFile(volumeTrash_ + "/photo.jpg", std::string(40, 'p'));
    writeFile(home() + "/not-a-folder", std::string(9, 'n'));

    auto f = feature(4);
    auto own = category(f, {trash_});
    auto other = category(f, {volumeTrash_}, CategoryInfomationKind::OtherTrashBin);
    // Here a file as root gives nothing, while the system-junk scan makes an entry of one under a
    // default category. Its 9 bytes must stay out of the total.
    auto fileRoot = category(f, {home() + "/not-a-folder"});
    Recorder r(mainThread_);
    run(f, r);

    EXPECT_TRUE(r.allOnMain);
    EXPECT_EQ(r.events, std::vector<std::string>{"done"});  // never a singleDone
    EXPECT_EQ(r.doneFeature, f);
    // Six items lie in the trash, but empty.txt and Empty Folder measure 0 and make no entry,
    // which leaves four.
    ASSERT_EQ(own->childrens.size(), 4u);
    EXPECT_EQ(named(own, "Old Project")->size, 7000);  // the whole folder, measured once
    EXPECT_EQ(named(own, "Old Project")->fileKind, tessaly::rawValue(tessaly::FilesKind::Folder));
    EXPECT_EQ(named(own, "Tool")->fileKind, tessaly::rawValue(tessaly::FilesKind::Package));
    EXPECT_NE(named(own, ".DS_Store"), nullptr);  // hidden items count like any other
    EXPECT_EQ(named(own, "empty.txt"), nullptr);  // measured 0: no entry
    EXPECT_EQ(finderIDs(own->childrens), iota(4));
    EXPECT_EQ(own->size, 7000 + 500 + 6 + 300);
    ASSERT_EQ(other->childrens.size(), 1u);
    EXPECT_EQ(other->size, 40);
    EXPECT_TRUE(fileRoot->childrens.empty());  // a root that is a file is rejected
    EXPECT_EQ(fileRoot->size, 0);
    // 7806 from the user's trash, 40 from the volume's and 0 from the rejected root.
    EXPECT_EQ(r.total, own->size + other->size + fileRoot->size);
    // Only the items directly in the trash were taken, so only they were reported.
    EXPECT_EQ(r.progress.size(), 7u);
    ASSERT_FALSE(r.percent.empty());
    EXPECT_EQ(r.percent.back(), 1.0f);
    EXPECT_TRUE(SuperScanService::scanStatusIs(4, SuperScanService::ScanState::end));
    auto lines = logLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Trash Scan Start", "Trash Scan Finish"}));
}

// Every trash keeps the walk's verdict: the user's own items are removed in-process, and only
// what the user may not remove goes to the privileged helper, in the user's trash as in the
// other volumes' trash bins.
TEST_F(TrashScanTest, CanDeleteIsTheWalksVerdictInEveryTrash) {
    // Both trashes get the same three items, so one set of checks can prove that the kind of
    // category does not change the verdict.
    for (const std::string& t : {trash_, volumeTrash_}) {
        writeFile(t + "/mine", std::string(5, 'm'));
        writeFile(t + "/locked", std::string(5, 'l'));
        writeFile(t + "/theirs", std::string(5, 't'));
    }
    // Makes the file manager answer that the locked items cannot be deleted. This does not depend
    // on real permissions, so it also holds when the tests run as root.
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    faults->setNotDeletable(trash_ + "/locked");
    faults->setNotDeletable(volumeTrash_ + "/locked");
    tessaly::setFileManager(faults);
    // Giving a file to another owner needs root. Without it, theirs stays the user's own file and
    // its verdict is not checked below.
    if (testsupport::runningAsRoot()) {
        chown(trash_ + "/theirs", testsupport::kNobodyUID);
        chown(volumeTrash_ + "/theirs", testsupport::kNobodyUID);
    }

    auto f = feature(4);
    auto own = category(f, {trash_});
    auto other = category(f, {volumeTrash_}, CategoryInfomationKind::OtherTrashBin);
    Recorder r(mainThread_);
    run(f, r);
    for (const auto& c : {own, other}) {
        ASSERT_EQ(c->childrens.size(), 3u);
        EXPECT_TRUE(named(c, "mine")->canDelete);
        EXPECT_FALSE(named(c, "locked")->canDelete);
        if (testsupport::runningAsRoot()) {
            EXPECT_FALSE(named(c, "theirs")->canDelete);
        }
    }
}

TEST_F(TrashScanTest, CategoriesKeepTheirEntriesUntilTheRunEnds) {
    writeFile(trash_ + "/a", std::string(3, 'a'));
    auto f = feature(4);
    auto own = category(f, {trash_});
    auto before = std::make_shared<FileInformation>(
        0, 0, 0, "old", platform::Image(), 1, platform::Date::now(), URL::fileURLWithPath("/x"), "",
        true, false, std::any(), std::vector<std::shared_ptr<FileInformation>>{}, own, 1, 0,
        nullptr);
    own->childrens = {before};
    Recorder r(mainThread_);
    // Called directly and not through run(), because run() would wait for the end and leave no
    // moment to look at the categories in between.
    TrashBinScanService::scanTrashBin(f, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                      r.onFeatureDone(), "", dispatch_);
    // Before the main thread pumps, the old entry must still be listed, so a reader of the
    // category never finds it empty during a scan.
    EXPECT_EQ(own->childrens, std::vector<std::shared_ptr<FileInformation>>{before});
    finish(r);
    // The new entries replace the old ones and are not added to them.
    ASSERT_EQ(own->childrens.size(), 1u);
    EXPECT_EQ(own->childrens[0]->title, "a");
}

// A mount in the trash, or a trash item that is one (a folder or a file bind mount), counts 0
// bytes, is not walked and is noted in the log.
TEST_F(TrashScanTest, MountsCountNothingAndAreNoted) {
    // Old holds 10 bytes of its own and a mounted folder with a 1000-byte file, so its size shows
    // whether the walk crossed the mount: 10 if not, 1010 if it did. The mount points are created
    // first because a bind mount needs an existing target, a folder for a folder and a file for a
    // file. Each of the three mounts must leave its own line in the log, as a missing size would
    // otherwise go unexplained.
    WITH_PRIVATE_MOUNTS({
        writeFile(home() + "/Elsewhere/big", std::string(1000, 'e'));
        writeFile(trash_ + "/Old/a", std::string(10, 'a'));
        mkdir(trash_ + "/Old/mnt");
        mkdir(trash_ + "/Mounted");
        writeFile(trash_ + "/file-mount", "");
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere", trash_ + "/Old/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere", trash_ + "/Mounted"));
        ASSERT_TRUE(
            testsupport::bindMount(root(), home() + "/Elsewhere/big", trash_ + "/file-mount"));
        auto f = feature(4);
        auto own = category(f, {trash_});
        Recorder r(mainThread_);
        run(f, r);
        ASSERT_TRUE(named(own, "Old"));
        EXPECT_EQ(named(own, "Old")->size, 10);
        EXPECT_EQ(named(own, "Mounted"), nullptr);  // measured 0: no entry
        EXPECT_EQ(named(own, "file-mount"), nullptr);
        EXPECT_EQ(own->size, 10);
        const auto lines = logLines();
        for (const char* name : {"/Old/mnt", "/Mounted", "/file-mount"})
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "“" + trash_ + name + "” is on another file system: counted as 0 bytes"),
                      lines.end())
                << name;
    });
}
