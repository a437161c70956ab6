// The large-and-old-files scan over fixture home folders: through a fake Spotlight tool, and
// by the walk that runs where the tool is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "tests/Tessaly/Scan/LargeAndOldFile/LargeAndOldTree.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"

using namespace scantest;
using largeold::Day;
using largeold::LargeOldKind;
using largeold::MiB;
using largeold::Service;
using platform::Date;

namespace {

// Runs the scan on a fixture home folder and checks what it leaves in the shared tree all_, the
// callbacks, the feature's status and the log. A test writes files, then start() launches a scan
// with a Recorder's callbacks and settle() pumps the main loop until the run has ended; run() does
// both. Without a fake tool the scan walks the folder; after fakeMdfind() it takes the paths the
// tool prints. Clock, content types, file manager and loop mode are set globally, so the order of
// set-up and scan matters.
const Date kNow(1800000000);

class LargeAndOldScanTest : public ScanFixture {
  protected:
    // Tests use /Users/bob as the neighbour outside the home folder, and one spells out
    // /Users/alice by hand, so a change of name here has to be carried there.
    std::string fixtureUserName() const override { return "alice"; }

    void SetUp() override {
        ScanFixture::SetUp();
        // A fixed clock makes ages exact to the second, which the bucket limits need: 7 days and 7
        // days plus one second land in different buckets.
        platform::setWallClock([] { return kNow; });
        // With an empty map no file has a content type, so entries are filed under Other unless a
        // test lists their names.
        largeold::setContentTypes({});
        feature_ = feature(5);
        // The category goes to the front of the feature's list, so all_ is also
        // feature_->categoryInfo[0], which some tests spoil on purpose.
        all_ = largeold::addAllCategory(feature_);
    }

    void TearDown() override {
        // The main loop is shared by the whole process, so a test that chose real time must not
        // leave that mode to the next one.
        platform::RunLoop::main().setVirtualTime(true);
        ScanFixture::TearDown();
        platform::setWallClock({});
        platform::setContentTypeTreeProvider({});
    }

    // Does not wait for the run, which lets a test request a stop or start a second scan before it
    // pumps the loop.
    void start(Recorder& r) {
        Service::scanLargeAndOldFile(feature_, r.onProgress(), r.onPercent(), r.onSingleDone(),
                                     r.onFeatureDone(), dispatch_);
    }

    void run(Recorder& r, bool withProgress = true) {
        start(r);
        settle(r, withProgress);
    }

    // Until done has come and, for a run that made its progress service, that has ended too.
    void settle(const Recorder& r, bool withProgress = true) {
        // A failed ASSERT leaves only this helper, not the calling test, so callers check that
        // r.percent is not empty before they read its last value.
        ASSERT_TRUE(pumpUntil([&] {
            return r.doneCalls > 0 &&
                   (!withProgress || (!r.percent.empty() && r.percent.back() == 1.0f));
        }));
        if (platform::RunLoop::main().isVirtualTime()) drain();
    }

    // The tool's output is handled on a thread of the process runner, which virtual time does
    // not wait for: runs through the tool pump the main loop in real time.
    static void useRealTime() { platform::RunLoop::main().setVirtualTime(false); }

    // A fake Spotlight tool that notes its arguments (one a line) and prints these texts, each
    // followed by a NUL.
    void fakeMdfind(const std::vector<std::string>& paths) {
        // The single > truncates the file at each launch, so it holds the arguments of the latest
        // call only.
        std::string script =
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + host("/mdfind-args") + "'\n";
        // The text is an argument to %s, so percent signs in it stay literal, and the single
        // quotes carry line feeds through unchanged. A path with a single quote in it would end
        // the quoting early.
        for (const auto& p : paths) script += "printf '%s\\000' '" + p + "'\n";
        writeTool("/usr/bin/mdfind", script);
    }

    // Keeps the order of the "All" list, so a comparison checks the order of the entries as well
    // as which ones were taken.
    std::vector<std::string> entryPaths() const {
        std::vector<std::string> out;
        for (const auto& e : all_->childrens) out.push_back(e->url.path());
        return out;
    }

    std::shared_ptr<FeatureInformation> feature_;
    std::shared_ptr<CategoryInformation> all_;
};

// Holds the first walk at its start until the test lets it go.
class GateFileManager : public platform::FileManager {
  public:
    using FileManager::fileExists;

    std::shared_ptr<platform::DirectoryEnumerator> enumerator(
        const URL& url, const std::vector<platform::URLResourceKey>& keys,
        platform::NSDirectoryEnumerationOptions options,
        platform::DirectoryEnumerationErrorHandler handler) override {
        // exchange returns the old value, so just the first caller gets in here; later walks go
        // straight to the real enumerator.
        if (!held_.exchange(true)) {
            // Set before the wait, so the test can see that the walk has arrived while it is still
            // held. If open() comes first, the predicate is already true and the wait returns at
            // once.
            reached = true;
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return open_; });
        }
        return FileManager::enumerator(url, keys, options, handler);
    }

    // The flag changes under the mutex, so a walk between its check and its sleep cannot miss the
    // wake-up. A second call does no harm, which matters because Release calls it again.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

    // Atomic because the test polls it while the walk sets it on another thread.
    std::atomic<bool> reached{false};

  private:
    std::atomic<bool> held_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

// No tool is installed here, so the scan takes the walk. The sizes and ages sit on both sides of
// each limit.
TEST_F(LargeAndOldScanTest, WalkFilesEachBigFileIntoOneBucketOfEachGroup) {
    const std::string h = home();
    // The lookup uses the last path component alone, so month.mov gets its types although it lies
    // in the Movies folder.
    largeold::setContentTypes({
        {"old.zip", {"public.zip-archive", "public.data", "public.archive"}},
        {"year.jpg", {"public.jpeg", "public.image"}},
        {"month.mov", {"com.apple.quicktime-movie", "public.movie"}},
        {"week.mp3", {"public.mp3", "public.audio"}},
    });
    // Rows must stand in the walk's order, because a row's index is also its expected finder ID.
    // By byte value "Movies" comes before "future.iso", and "week-1.bin" before "week.mp3". Limits
    // are tried from both sides: 524288000 bytes is Huge and one byte less is Average; exactly 30
    // days is still OneWeek and one second more is OneMonth. A date in the future counts as
    // LastWeek.
    const struct {
        std::string path;
        Int64 size;
        double age;  // seconds before the scan
        LargeOldKind type, ageKind, sizeKind;
    } taken[] = {
        {h + "/Movies/month.mov", 524288000, 30 * Day, LargeOldKind::Movies, LargeOldKind::OneWeek, LargeOldKind::Huge},
        {h + "/Music/week-1.bin", 104857599, 7 * Day + 1, LargeOldKind::Other, LargeOldKind::OneWeek, LargeOldKind::Small},
        {h + "/Music/week.mp3", 524287999, 7 * Day, LargeOldKind::Music, LargeOldKind::LastWeek, LargeOldKind::Average},
        {h + "/future.iso", 60 * MiB, -Day, LargeOldKind::Other, LargeOldKind::LastWeek, LargeOldKind::Small},
        {h + "/month-1.bin", 60 * MiB, 30 * Day + 1, LargeOldKind::Other, LargeOldKind::OneMonth, LargeOldKind::Small},
        {h + "/old.zip", 52428801, 400 * Day, LargeOldKind::Archives, LargeOldKind::OneYear, LargeOldKind::Small},
        {h + "/year-1.bin", 60 * MiB, 365 * Day + 1, LargeOldKind::Other, LargeOldKind::OneYear, LargeOldKind::Small},
        {h + "/year.jpg", 104857600, 365 * Day, LargeOldKind::Picture, LargeOldKind::OneMonth, LargeOldKind::Average},
    };
    for (const auto& t : taken) {
        writeFile(t.path, t.size);
        // Has to follow the write, which would otherwise set the time anew.
        setMtime(t.path, kNow.addingTimeInterval(-t.age));
    }
    // Passed over: at the floor, small, hidden, inside a package, a link, a folder.
    writeFile(h + "/floor.bin", Int64{52428800});
    writeFile(h + "/small.txt", "small");
    writeFile(h + "/.hidden.bin", 60 * MiB);
    writeFile(h + "/Tool.app/Contents/big.bin", 60 * MiB);
    // The target is taken in its own right, so following the link would show up as an extra entry.
    symlink(h + "/link.bin", h + "/old.zip");
    writeFile(h + "/Other/.keep", "");

    // Set before the scan, since new entries take over this state; it is checked per entry below.
    all_->state = 1;
    Recorder r(mainThread_);
    run(r);

    std::vector<std::string> expectPaths;
    Int64 total = 0;
    for (const auto& t : taken) {
        expectPaths.push_back(t.path);
        total += t.size;
    }
    // Must stop the test on a mismatch, because the loop below indexes the list by the length of
    // the table.
    ASSERT_EQ(entryPaths(), expectPaths);  // the walk's order: names in byte order, depth first
    EXPECT_EQ(finderIDs(all_->childrens), iota(std::size(taken)));
    for (size_t i = 0; i < std::size(taken); ++i) {
        const auto& e = all_->childrens[i];
        SCOPED_TRACE(taken[i].path);
        // kindsHolding goes through the buckets by rising raw value, so the result comes as type,
        // age, size.
        EXPECT_EQ(largeold::kindsHolding(all_, e),
                  (std::vector<LargeOldKind>{taken[i].type, taken[i].ageKind, taken[i].sizeKind}));
        EXPECT_EQ(e->size, taken[i].size);
        EXPECT_EQ(e->date, kNow.addingTimeInterval(-taken[i].age));
        EXPECT_EQ(e->state, 1);  // the "All" category's state
        EXPECT_EQ(e->parentFinderID, all_->finderID());
        EXPECT_EQ(e->parentCategoryInfo(), all_);
        EXPECT_EQ(e->title, URL::fileURLWithPath(taken[i].path).lastPathComponent());
        EXPECT_TRUE(e->canDelete);
        EXPECT_EQ(e->fileKind, tessaly::rawValue(tessaly::FilesKind::File));
    }
    largeold::expectConsistentBuckets(all_);
    EXPECT_EQ(all_->size, total);
    EXPECT_EQ(r.total, total);
    EXPECT_EQ(r.doneFeature, feature_);
    EXPECT_EQ(r.events, std::vector<std::string>{"done"});
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(r.allOnMain);
    ASSERT_FALSE(r.percent.empty());
    EXPECT_EQ(r.percent.back(), 1.0f);
    EXPECT_TRUE(SuperScanService::scanStatusIs(5, SuperScanService::ScanState::end));
    // The middle line belongs to a run without the tool; a run through the tool logs just Start
    // and Finish.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"LargeAndOldScanService Start",
                                                    "LargeAndOldScanService Code = 2",
                                                    "LargeAndOldScanService Finish"}));
    // An entry's URL looks at the disk again, not at what the walk saw.
    root().remove(taken[0].path);
    EXPECT_FALSE(all_->childrens[0]->url.resourceValues({platform::NSURLFileSizeKey}));
}

TEST_F(LargeAndOldScanTest, ToolPathsAreTakenInOrderOnlyInsideTheHomeFolder) {
    useRealTime();
    const std::string h = home();
    // A folder name ending in a line feed, followed by the full path of another real file.
    // Splitting the output at line feeds would yield victim.bin instead, and the size of 70 MiB
    // against 60 tells the two apart.
    const std::string lineFeedName = h + "/odd\n" + h + "/victim.bin";
    for (const char* p : {"/b.bin", "/a.bin", "/victim.bin", "/Folder/x"})
        writeFile(h + p, 60 * MiB);
    writeFile(lineFeedName, 70 * MiB);
    // Shares the home path as a plain string prefix without lying inside it, so a bare prefix
    // comparison would wrongly accept it.
    writeFile(h + "X/big.bin", 60 * MiB);
    writeFile("/Users/bob/big.bin", 60 * MiB);
    // This link and the next lead out of the home folder, one by an absolute target and one by a
    // relative target.
    symlink(h + "/bob", "/Users/bob");
    symlink(h + "/up", "../bob");
    writeFile(h + "/Movies/in.bin", 80 * MiB);
    // This link stays inside the home folder, so a path through it is taken, and is kept as the
    // tool printed it.
    symlink(h + "/Films", "Movies");
    writeFile(h + "/small.txt", "small");
    // Mixes wanted paths with text that is no path, an empty item, a folder, a file that does not
    // exist and ways out of the home folder. The files to keep are out of alphabetical order, to
    // show that the tool's order is used.
    fakeMdfind({h + "/b.bin", "Spotlight is indexing", "", lineFeedName, h + "X/big.bin",
                h + "/bob/big.bin", h + "/up/big.bin", h + "/../bob/big.bin", h + "/Folder",
                h + "/gone.bin", h + "/Films/in.bin", h + "/a.bin", h + "/small.txt"});

    Recorder r(mainThread_);
    run(r);

    // The tool picks the candidates: no size floor of its own here.
    EXPECT_EQ(entryPaths(),
              (std::vector<std::string>{h + "/b.bin", lineFeedName, h + "/Films/in.bin",
                                        h + "/a.bin", h + "/small.txt"}));
    // Dropped paths leave no gaps: the five entries kept are numbered 0 to 4.
    EXPECT_EQ(finderIDs(all_->childrens), iota(5));
    // The last 5 bytes are the text "small"; the 80 MiB are the size of the file behind the Films
    // link.
    EXPECT_EQ(r.total, 60 * MiB + 70 * MiB + 80 * MiB + 60 * MiB + 5);
    largeold::expectConsistentBuckets(all_);
    EXPECT_EQ(read("/mdfind-args"), "-0\n-onlyin\n" + h + "\nkMDItemFSSize > 52428800\n");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"LargeAndOldScanService Start",
                                                    "LargeAndOldScanService Finish"}));
}

TEST_F(LargeAndOldScanTest, EmptyOrUndecodableToolOutputLeavesEveryBucketEmpty) {
    useRealTime();
    writeFile(home() + "/a.bin", 60 * MiB);
    // The bytes FF and FE cannot occur in valid UTF-8, so the second output fails to decode
    // although a path follows them.
    for (const std::string& output : {std::string(), std::string("\xff\xfe/Users/alice/a.bin")}) {
        // Each round first fills the tree, so the checks after the second scan prove that old
        // entries were cleared and not just that none were added.
        fakeMdfind({home() + "/a.bin"});
        Recorder first(mainThread_);
        run(first);
        ASSERT_EQ(all_->childrens.size(), 1u);

        writeTool("/usr/bin/mdfind", "printf '" + output + "'\n");
        Recorder r(mainThread_);
        run(r);
        EXPECT_EQ(r.doneCalls, 1);
        EXPECT_EQ(r.total, 0);
        EXPECT_TRUE(all_->childrens.empty());
        EXPECT_EQ(all_->size, 0);
        for (const auto& b : *all_->childrenCateogry) {
            EXPECT_TRUE(b->childrens.empty());
            EXPECT_EQ(b->size, 0);
        }
    }
}

// Sets the status by hand with no run under way. The refused call gives no done callback and
// leaves the status as it found it.
TEST_F(LargeAndOldScanTest, ACallWhileTheFeatureSaysStartIsRefused) {
    writeFile(home() + "/a.bin", 60 * MiB);
    SuperScanService::setScanStatus(5, SuperScanService::ScanState::start);
    Recorder r(mainThread_);
    start(r);
    drain();
    EXPECT_EQ(r.doneCalls, 0);
    EXPECT_TRUE(r.percent.empty());
    EXPECT_TRUE(all_->childrens.empty());
    EXPECT_TRUE(SuperScanService::scanStatusIs(5, SuperScanService::ScanState::start));
    EXPECT_EQ(logLines(), std::vector<std::string>{"LargeAndOldScanService Scanning"});
}

// Both passes use the same tree, so two entries after the second pass, not four, also show that a
// run starts from an empty list.
TEST_F(LargeAndOldScanTest, AStoppedRunGoesOnAndReportsEverything) {
    useRealTime();
    writeFile(home() + "/a.bin", 60 * MiB);
    writeFile(home() + "/b.bin", 70 * MiB);
    for (bool withTool : {false, true}) {
        SCOPED_TRACE(withTool ? "tool" : "walk");
        if (withTool) fakeMdfind({home() + "/a.bin", home() + "/b.bin"});
        Recorder r(mainThread_);
        start(r);
        // The run keeps its progress to itself, so the stop request cannot end it.
        EXPECT_EQ(SuperScanService::percentService(), nullptr);
        // Comes before the loop is pumped, so the request reaches a run that has not yet reported
        // done.
        SuperScanService::stopScan(feature_);
        settle(r);
        EXPECT_EQ(r.doneCalls, 1);
        EXPECT_EQ(r.total, 130 * MiB);
        EXPECT_EQ(all_->childrens.size(), 2u);
        ASSERT_FALSE(r.percent.empty());
        EXPECT_EQ(r.percent.back(), 1.0f);
        EXPECT_TRUE(SuperScanService::scanStatusIs(5, SuperScanService::ScanState::end));
    }
}

// Unlike a call refused because of the start status, this one does report done, with a total of
// zero, and sets the status to end.
TEST_F(LargeAndOldScanTest, AFeatureWithoutTheTwelveBucketsIsRefused) {
    writeFile(home() + "/a.bin", 60 * MiB);
    const struct {
        const char* what;
        std::function<void(FeatureInformation&)> spoil;
    } cases[] = {
        {"no categories", [](FeatureInformation& f) { f.categoryInfo.clear(); }},
        {"no sub-categories",
         [](FeatureInformation& f) { f.categoryInfo[0]->childrenCateogry.reset(); }},
        {"eleven buckets",
         [](FeatureInformation& f) { f.categoryInfo[0]->childrenCateogry->pop_back(); }},
        {"a missing bucket",
         [](FeatureInformation& f) { (*f.categoryInfo[0]->childrenCateogry)[3] = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared first because addAllCategory inserts in front and would leave the spoilt
        // category of the previous case behind.
        feature_->categoryInfo.clear();
        all_ = largeold::addAllCategory(feature_);
        c.spoil(*feature_);
        // The case before left the status at end; another value here shows that this call sets it.
        SuperScanService::setScanStatus(5, SuperScanService::ScanState::suspend);
        Recorder r(mainThread_);
        // No percent value comes in these cases, so waiting for 1.0 would time out.
        run(r, false);
        EXPECT_EQ(r.doneCalls, 1);
        EXPECT_EQ(r.total, 0);
        EXPECT_EQ(r.doneFeature, feature_);
        EXPECT_TRUE(r.percent.empty());
        EXPECT_TRUE(all_->childrens.empty());
        EXPECT_TRUE(SuperScanService::scanStatusIs(5, SuperScanService::ScanState::end));
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(LargeAndOldScanTest, TheWalkFindsNothingWhereTheHomeFolderCannotBeListed) {
    // A file big enough to be taken, so an empty result can only come from the failed listing.
    writeFile(home() + "/a.bin", 60 * MiB);
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failEnumerator(home());
    tessaly::setFileManager(fm);
    Recorder r(mainThread_);
    run(r);
    EXPECT_EQ(r.doneCalls, 1);
    EXPECT_EQ(r.total, 0);
    EXPECT_TRUE(all_->childrens.empty());
}

TEST_F(LargeAndOldScanTest, ARunAcceptedAfterAStopWaitsForTheStoppedOne) {
    useRealTime();
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) writeFile(home() + name, 60 * MiB);
    auto gate = std::make_shared<GateFileManager>();
    tessaly::setFileManager(gate);
    // Without this an early return would leave the walk's thread blocked on the gate.
    struct Release {
        GateFileManager& gate;
        ~Release() { gate.open(); }  // also when an assertion ends the test early
    } release{*gate};

    // The first run walks (no tool yet) and is held at the start of its walk.
    Recorder first(mainThread_);
    start(first);
    ASSERT_TRUE(pumpUntil([&] { return gate->reached.load(); }));
    // Moves the feature out of its start status, in which a second call would be refused.
    SuperScanService::stopScan(feature_);

    // The second is accepted and fills the same tree from the tool's output meanwhile.
    fakeMdfind({home() + "/a.bin", home() + "/b.bin", home() + "/c.bin"});
    Recorder second(mainThread_);
    start(second);
    // Its progress passes two thirds once the tool's output is in, just before the tree is
    // touched: from here on it may only wait for the first.
    ASSERT_TRUE(pumpUntil([&] { return !second.percent.empty() && second.percent.back() > 0.5f; }));
    gate->open();
    settle(first);
    settle(second);

    // Both runs report all three files, 3 × 60 MiB, yet the tree below holds three entries and not
    // six: the runs do not mix their results.
    EXPECT_EQ(first.total, 180 * MiB);
    EXPECT_EQ(second.total, 180 * MiB);
    EXPECT_EQ(entryPaths(),
              (std::vector<std::string>{home() + "/a.bin", home() + "/b.bin", home() + "/c.bin"}));
    EXPECT_EQ(finderIDs(all_->childrens), iota(3));
    largeold::expectConsistentBuckets(all_);
    EXPECT_TRUE(SuperScanService::scanStatusIs(5, SuperScanService::ScanState::end));
}
