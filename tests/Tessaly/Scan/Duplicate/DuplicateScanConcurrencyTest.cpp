// Duplicate scans end to end over small trees: which groups are found, the walk's rules, and
// the one completion of a run however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "Platform/Foundation/ContentRead.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "tests/Tessaly/Scan/DiskAnalysis/ThreadedRecorder.h"
#include "tests/Tessaly/Scan/Duplicate/DuplicateTree.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

namespace duptest {
namespace {

using State = tessaly::SuperScanService::ScanState;

// A file of `size` bytes whose content is told by `seed` (first and last bytes).
std::string content(size_t size, char seed) {
    std::string s(size, 'x');
    if (size) s.front() = seed, s.back() = seed;
    return s;
}

class DuplicateScanTest : public scantest::ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Service::setChildrenCateogryDict(kindTitles());
        f_ = feature(7);
        category_ = addDuplicateCategory(f_);
    }
    void TearDown() override {
        platform::setContentTypeTreeProvider(nullptr);
        platform::setNodeCountProvider(nullptr);
        platform::setContentReadFault(nullptr);
        platform::setContentOpenedHook(nullptr);
        tessaly::duplicate_detail::setQuickDigest(true);
        tessaly::FileHashUnit::shard().setScanState(0);
        Service::setChildrenCateogryDict({});
        ScanFixture::TearDown();
    }

    void scan(const std::vector<std::string>& paths, scantest::ThreadedRecorder& r) {
        std::vector<URL> urls;
        for (const auto& p : paths) urls.push_back(URL::fileURLWithPath(p));
        Service::scanDuplicate(f_, urls, r.onProgress(), r.onPercent(), r.onSingleDone(),
                               r.onFeatureDone(), dispatch_);
    }
    void scanToEnd(const std::vector<std::string>& paths, scantest::ThreadedRecorder& r) {
        scan(paths, r);
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
    }
    // The content bytes a scan of `s` reads, ends first or every file whole.
    Int64 bytesReadScanning(const std::string& s, bool quick) {
        tessaly::duplicate_detail::setQuickDigest(quick);
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        const Int64 before = platform::contentBytesRead();
        scanToEnd({s}, r);
        return platform::contentBytesRead() - before;
    }
    // The groups found, as sorted member paths below `base`, e.g. "a1 a2", sorted.
    std::vector<std::string> groups(const std::string& base) const {
        std::vector<std::string> out;
        for (const auto& g : category_->childrens) {
            std::vector<std::string> names;
            for (const auto& m : g->childrens) {
                std::string p = m->url.path();
                if (p.size() > 1 && p.back() == '/') p.pop_back();
                names.push_back(p.substr(base.size() + 1));
            }
            std::sort(names.begin(), names.end());
            std::string line = g->fileKind == 0 ? "folder:" : "file:";
            for (const auto& n : names) line += " " + n;
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<FeatureInformation> f_;
    std::shared_ptr<CategoryInformation> category_;
};

TEST_F(DuplicateScanTest, FindsFileAndFolderGroups) {
    const std::string s = home() + "/Scan";
    writeFile(s + "/a1", content(600000, 'a'));
    writeFile(s + "/a2", content(600000, 'a'));
    writeFile(s + "/b1", content(600000, 'b'));  // same size, other content
    writeFile(s + "/c1", content(524288, 'c'));  // at the limit: no candidate
    writeFile(s + "/c2", content(524288, 'c'));
    writeFile(s + "/d1", content(524289, 'd'));
    writeFile(s + "/d2", content(524289, 'd'));
    ASSERT_EQ(::link(host(s + "/a1").c_str(), host(s + "/hard").c_str()), 0);
    symlink(s + "/soft", s + "/a1");
    writeFile(s + "/D1/x", content(700000, 'x'));
    writeFile(s + "/D2/x", content(700000, 'x'));
    writeFile(s + "/Caches/k1", content(800000, 'k'));  // cache folders are not opened
    writeFile(s + "/Other/Caches/k2", content(800000, 'k'));

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    auto found = groups(s);
    // The hard link is a1 under another name: either name may stand for it.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(found[0] == "file: a1 a2" || found[0] == "file: a2 hard") << found[0];
    EXPECT_EQ(found[1], "file: d1 d2");
    EXPECT_EQ(found[2], "folder: D1 D2");
    EXPECT_EQ(r.events(), std::vector<std::string>{
                              "done " + std::to_string(2 * 600000 + 2 * 524289 + 2 * 700000)});
    EXPECT_EQ(r.percent().back(), 1.0f);
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
    auto lines = logLines();
    EXPECT_EQ(lines.front(), "Start Duplicate FeatureInfo:7");
    EXPECT_EQ(lines.back(), "DuplicateScanService Finish");
}

// Two folders of one size and item count but other contents are no folder group, and the
// files they share are still a file group, also with a copy outside them (read on its own
// while the folders' files were read for their folders).
TEST_F(DuplicateScanTest, FilesOfFoldersWithoutATwinAreStillCompared) {
    const std::string s = home() + "/Scan";
    writeFile(s + "/E1/same", content(600000, 'q'));
    writeFile(s + "/E1/other", content(700000, 'e'));
    writeFile(s + "/E2/same", content(600000, 'q'));
    writeFile(s + "/E2/other", content(700000, 'f'));
    writeFile(s + "/loose", content(600000, 'q'));
    writeFile(s + "/stranger", content(600000, 'z'));
    for (bool quick : {true, false}) {
        tessaly::duplicate_detail::setQuickDigest(quick);
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        EXPECT_EQ(groups(s), std::vector<std::string>{"file: E1/same E2/same loose"}) << quick;
    }
}

TEST_F(DuplicateScanTest, OverlappingRootsNeverPairAFileWithItself) {
    const std::string s = home() + "/Scan";
    writeFile(s + "/Sub/e1", content(600000, 'e'));
    writeFile(s + "/Sub/e2", content(600000, 'e'));
    writeFile(s + "/Sub/alone", content(900000, 'z'));
    symlink(home() + "/LinkToSub", s + "/Sub");
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s, s + "/Sub", home() + "/LinkToSub", s}, r);
    EXPECT_EQ(groups(s), std::vector<std::string>{"file: Sub/e1 Sub/e2"});
    EXPECT_EQ(r.total(), 1200000);
}

// A home folder is scanned as its entries: a link among them leads out of what was chosen (to
// another user's home, to "/") and is not walked. Two named paths that both lead to "/" are
// one root, not none.
TEST_F(DuplicateScanTest, ScanPathsStayWhatTheUserChose) {
    writeFile(home() + "/Docs/a1", content(600000, 'a'));
    writeFile("/Users/bob/a2", content(600000, 'a'));
    writeFile("/Library/Shared/a3", content(600000, 'a'));
    symlink(home() + "/Bob", "/Users/bob");
    symlink(home() + "/Top", "/");
    {
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({home()}, r);
        EXPECT_EQ(groups(""), std::vector<std::string>{});
        EXPECT_EQ(r.total(), 0);
    }
    symlink(home() + "/Docs/l1", "/");
    symlink(home() + "/Docs/l2", "/");
    SuperScanService::setScanStatus(7, State::end);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({home() + "/Docs/l1", home() + "/Docs/l2"}, r);
    // Bob's home and /Library/Shared hold one copy each: twin folders. Docs holds the links too:
    // no twin, its copy is shown with the copy of the folder the pair keeps.
    std::string kept;
    for (const auto& g : category_->childrens)
        if (g->fileKind == 0) kept = tessaly::keep_rule::keptMember(*g)->url.path();
    const std::string keptCopy = kept.rfind("/Users/bob", 0) == 0 ? "Users/bob/a2" : "Library/Shared/a3";
    EXPECT_EQ(groups(""), (std::vector<std::string>{"file: " + keptCopy + " " + home().substr(1) +
                                                        "/Docs/a1",
                                                    "folder: Library/Shared Users/bob"}));
}

// Equal folders of two sizes are two groups; a folder whose files are hard links of its
// twin's frees nothing and is no copy.
TEST_F(DuplicateScanTest, FolderGroupsOfEverySizeAndNoHardLinkedTwins) {
    const std::string s = home() + "/Scan";
    for (const char* f : {"P1", "P2", "Q1", "Q2", "H1"})
        writeFile(s + "/" + f + "/x", content(600000, f[0]));
    symlink(s + "/Q1/l", "/nowhere");  // weighs in the walk, not in the digest
    symlink(s + "/Q2/l", "/nowhere");
    mkdir(s + "/H2");
    ASSERT_EQ(::link(host(s + "/H1/x").c_str(), host(s + "/H2/x").c_str()), 0);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    EXPECT_EQ(groups(s), (std::vector<std::string>{"folder: P1 P2", "folder: Q1 Q2"}));
}

// A pair is found wherever it lies: each copy alone in its parent, beside pairs of its size
// elsewhere, or of the size of a copy's sub-folder. Only what lies inside a copy is left out
// (listed with it, in no group of its own), and every file is still read once.
TEST_F(DuplicateScanTest, FolderPairsAreFoundWhereverTheyLie) {
    struct File {
        const char* path;
        char seed;
        size_t size = 600000;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<std::string> groups;
    };
    const std::vector<File> photos = {{"Dups/Backup/Photos/p1", 'p'},
                                      {"Dups/Backup/Photos/p2", 'q'},
                                      {"Dups/Old/Photos/p1", 'p'},
                                      {"Dups/Old/Photos/p2", 'q'}};
    auto with = [](std::vector<File> files, File more) {
        files.push_back(more);
        return files;
    };
    const std::vector<Case> cases = {
        {"copies each alone in its parent", photos, {"folder: Dups/Backup Dups/Old"}},
        {"one of them beside an unrelated file",
         with(photos, {"Dups/Backup/note", 'n', 10}),
         {"folder: Dups/Backup/Photos Dups/Old/Photos"}},
        {"two pairs of one size, other contents",
         {{"g0/a/x", 'a'}, {"g0/b/x", 'a'}, {"g1/a/x", 'b'}, {"g1/b/x", 'b'}},
         {"folder: g0/a g0/b", "folder: g1/a g1/b"}},
        {"a pair of the size of a copy's sub-folder, elsewhere",
         {{"A/x", 'x'},
          {"A/Sub/y", 'y'},
          {"B/x", 'x'},
          {"B/Sub/y", 'y'},
          {"C/Sub/y", 'y'},
          {"D1/z", 'z'},
          {"D2/z", 'z'}},
         {"file: A/Sub/y C/Sub/y", "folder: A B", "folder: D1 D2"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = home() + "/Case" + std::to_string(n++);
        Int64 total = 0;
        for (const auto& f : c.files) {
            writeFile(s + "/" + f.path, content(f.size, f.seed));
            total += static_cast<Int64>(f.size);
        }
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        const Int64 before = platform::contentBytesRead();
        scanToEnd({s}, r);
        EXPECT_EQ(groups(s), c.groups);
        EXPECT_LE(platform::contentBytesRead() - before, total);
    }
}

// Waits for one clean's finish.
class Finish : public tessaly::CleanServiceProtocol {
  public:
    void cleanFinish(const std::vector<std::shared_ptr<CategoryInformation>>&, Int64 size,
                     const Entries& errorFiles, Int status, const std::string& desc) override {
        std::lock_guard<std::mutex> lock(m_);
        desc_ = desc;
        size_ = size;
        failed_ = errorFiles.size();
        status_ = status;
        done_ = true;
        cv_.notify_all();
    }
    void cleanProgress(float) override {}
    // (status, bytes, failed members)
    std::tuple<Int, Int64, size_t> wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return done_; });
        return {status_, size_, failed_};
    }
    std::string desc() {
        std::lock_guard<std::mutex> lock(m_);
        return desc_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string desc_;
    Int status_ = -1;
    Int64 size_ = 0;
    size_t failed_ = 0;
};

// Groups are listed in the path order of their first members, each titled by it: here, where
// each group's first is also its oldest, the member `select all` leaves unticked. A first member
// ticked alone goes while its copies stay, and its group is titled by the one now first; with
// every member ticked the first stays.
TEST_F(DuplicateScanTest, GroupsInPathOrderTitledByTheirFirstMember) {
    const std::string s = home() + "/Scan";
    for (const char* f : {"b2", "n1"}) writeFile(s + "/" + f, content(600000, 'n'));
    for (const char* f : {"c1", "c3", "c2"}) writeFile(s + "/" + f, content(650000, 'c'));
    for (const char* f : {"aa/f", "zz/f"}) writeFile(s + "/" + f, content(700000, 'f'));
    for (const char* f : {"a1", "e1"}) writeFile(s + "/" + f, content(610000, 'e'));
    auto listed = [&] {
        std::vector<std::string> out;
        for (const auto& g : category_->childrens) {
            std::string line = g->title + ":";
            for (const auto& m : g->childrens) line += " " + m->url.lastPathComponent();
            out.push_back(line);
        }
        return out;
    };
    // Groups are attached as their digests come in: a few runs show the order is not chance.
    for (int round = 0; round < 3; ++round) {
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        ASSERT_EQ(listed(), (std::vector<std::string>{"a1: a1 e1", "aa: aa zz", "b2: b2 n1",
                                                      "c1: c1 c2 c3"}));
        for (size_t i = 0; i < category_->childrens.size(); ++i)
            EXPECT_EQ(category_->childrens[i]->finderID(), static_cast<Int>(i));
        for (const auto& kind : *category_->childrenCateogry)
            for (size_t i = 1; i < kind->childrens.size(); ++i)
                EXPECT_LT(kind->childrens[i - 1]->childrens.front()->url.path(),
                          kind->childrens[i]->childrens.front()->url.path());
    }
    tessaly::keep_rule::tickAllButKept(*category_);
    for (const auto& g : category_->childrens)
        for (const auto& m : g->childrens)
            EXPECT_EQ(m->state == 0, m->title == g->title) << m->title;

    for (const auto& g : category_->childrens)
        for (const auto& m : g->childrens) m->state = 0;
    auto both = category_->childrens[2];    // b2 n1: every member ticked
    auto copies = category_->childrens[3];  // c1 c2 c3: only the first
    both->state = 1;
    for (const auto& m : both->childrens) m->state = 1;
    copies->state = -1;
    copies->childrens[0]->state = 1;
    category_->childrens[0]->state = category_->childrens[1]->state = 0;
    auto finish = std::make_shared<Finish>();
    tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
        category_, tessaly::CleanServiceType::Duplicate, finish);
    auto [status, size, failed] = finish->wait();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size, 600000 + 650000);
    EXPECT_EQ(failed, 0u);
    for (const char* f : {"b2", "c2", "c3"}) EXPECT_TRUE(exists(s + "/" + f)) << f;
    for (const char* f : {"n1", "c1"}) EXPECT_FALSE(exists(s + "/" + f)) << f;
    EXPECT_EQ(listed(), (std::vector<std::string>{"a1: a1 e1", "aa: aa zz", "c2: c2 c3"}));
}

// "Select all" keeps the copy of the fewest path components, then the oldest: not the one in an
// old or backup folder that happens to sort first, file or folder.
TEST_F(DuplicateScanTest, SelectAllKeepsTheCopyNearestTheTop) {
    const std::string s = home() + "/Scan";
    const struct {
        const char* path;
        size_t size;
        char fill;
    } copies[] = {{"Old/big.bin", 600000, 'b'},       {"big.bin", 600000, 'b'},
                  {"Backup/2020/x.bin", 650000, 'x'}, {"Work/x.bin", 650000, 'x'},
                  {"k/f", 700000, 'f'},               {"m/f", 700000, 'f'}};
    for (const auto& c : copies) writeFile(s + "/" + c.path, content(c.size, c.fill));
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    tessaly::keep_rule::tickAllButKept(*category_);
    std::set<std::string> kept;
    for (const auto& g : category_->childrens)
        for (const auto& m : g->childrens)
            if (m->state == 0) kept.insert(m->url.path());
    // Work and Backup/2020, m and k are folder twins: their folders are the members.
    EXPECT_EQ(kept, (std::set<std::string>{s + "/big.bin", s + "/Work", s + "/k"}));
}

// A folder holding a pair's files and one thing more (a link, an empty folder, a file too small
// to compare) is no twin, and its copies of the pair's files are still shown: each with the copy
// of the folder the pair keeps, which its group keeps in turn, so that "select all" takes the
// copies beside the pair and leaves the pair as it is.
TEST_F(DuplicateScanTest, CopiesBesideAFolderPairAreShownWithOneOfItsCopies) {
    int n = 0;
    for (const std::string extra : {"link", "empty folder", "small file"}) {
        SCOPED_TRACE(extra);
        const std::string s = home() + "/Beside" + std::to_string(n++);
        for (const char* folder : {"A", "B", "C"}) {
            writeFile(s + "/" + folder + "/x", content(600000, 'x'));
            writeFile(s + "/" + folder + "/y", content(650000, 'y'));
        }
        if (extra == "link") symlink(s + "/C/link", s + "/A/x");
        if (extra == "empty folder") mkdir(s + "/C/empty");
        if (extra == "small file") writeFile(s + "/C/note", content(10, 'n'));
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        // A is the older of the pair: the one its group keeps.
        EXPECT_EQ(groups(s), (std::vector<std::string>{"file: A/x C/x", "file: A/y C/y",
                                                         "folder: A B"}));
        tessaly::keep_rule::tickAllButKept(*category_);
        std::set<std::string> ticked;
        for (const auto& g : category_->childrens)
            for (const auto& m : g->childrens)
                if (m->state == 1) ticked.insert(m->url.path().substr(s.size() + 1));
        EXPECT_EQ(ticked, (std::set<std::string>{"B", "C/x", "C/y"}));
        auto finish = std::make_shared<Finish>();
        tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
            category_, tessaly::CleanServiceType::Duplicate, finish);
        auto [status, size, failed] = finish->wait();
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(size, 2 * (600000 + 650000));
        for (const char* f : {"A/x", "A/y"}) EXPECT_TRUE(exists(s + "/" + f)) << f;
        for (const char* f : {"B", "C/x", "C/y"}) EXPECT_FALSE(exists(s + "/" + f)) << f;
    }
}

// A refusal says which member it is: copies of one name are told apart by their paths below the
// folder the group's members share.
TEST_F(DuplicateScanTest, ARefusalNamesTheMemberByItsPathBelowTheSharedFolder) {
    const std::string s = home() + "/Scan";
    for (const char* f : {"big.bin", "Old/big.bin", "Backup/2020/big.bin"})
        writeFile(s + "/" + f, content(600000, 'b'));
    writeFile(s + "/Old/note", content(10, 'n'));  // so that Old is no folder twin
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    ASSERT_EQ(category_->childrens.size(), 1u);
    tessaly::keep_rule::tickAllButKept(*category_);
    writeFile(s + "/Old/big.bin", content(600000, 'c'));  // changed since the scan
    auto finish = std::make_shared<Finish>();
    tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
        category_, tessaly::CleanServiceType::Duplicate, finish);
    auto [status, size, failed] = finish->wait();
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(size, 600000);
    EXPECT_FALSE(exists(s + "/Backup/2020/big.bin"));
    EXPECT_EQ(finish->desc(), "\u201cOld/big.bin\u201d changed since the scan\n");
}

// A file touched while the scan reads it (at its n-th open: its ends, its full read, its
// folder's read) is left out of the group that read made; what it holds is not what was read.
TEST_F(DuplicateScanTest, AFileChangedWhileItIsReadIsLeftOutOfItsGroup) {
    struct Case {
        const char* name;
        size_t size;
        bool quick;
        const char* changed;  // below the scan folder
        int atOpen;
        std::vector<std::string> groups;
        int copies = 3;
    };
    // More copies than are read side by side at once: a first look at the ends of each, then
    // the comparison opens them again.
    std::vector<std::string> names;
    for (int i = 1; i <= 17; ++i)
        if (i != 2) names.push_back("a" + std::to_string(i));
    std::sort(names.begin(), names.end());  // as groups() lists them
    std::string many = "file:";
    for (const auto& name : names) many += " " + name;
    const std::vector<Case> cases = {
        {"a small file, as it is read whole", 4000, true, "a2", 1, {"file: a1 a3"}},
        {"a large file, as the files are compared", 600000, true, "a2", 1, {"file: a1 a3"}},
        {"a large file of many, as its ends are read", 600000, true, "a2", 1, {many}, 17},
        {"a large file of many, as the files are compared", 600000, true, "a2", 2, {many}, 17},
        {"each file read whole", 600000, false, "a2", 1, {"file: a1 a3"}},
        // The folders are no pair; their files, read again on their own, still are.
        {"a folder's file, as the folder is read", 600000, true, "P2/x", 1, {"file: P1/x P2/x"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = home() + "/Case" + std::to_string(n++);
        if (std::string(c.changed) == "P2/x") {
            writeFile(s + "/P1/x", content(c.size, 'p'));
            writeFile(s + "/P2/x", content(c.size, 'p'));
        } else {
            for (int i = 1; i <= c.copies; ++i)
                writeFile(s + "/a" + std::to_string(i), content(c.size, 'a'));
        }
        Service::setLimitSize(c.size < 524288 ? 1 : 512);
        tessaly::duplicate_detail::setQuickDigest(c.quick);
        const std::string target = s + "/" + c.changed;
        const std::string hostTarget = host(target);
        auto opens = std::make_shared<std::atomic<int>>(0);
        platform::setContentOpenedHook([=](const std::string& path) {
            if (path != target || ++*opens != c.atOpen) return;
            struct stat st;
            ASSERT_EQ(::stat(hostTarget.c_str(), &st), 0);
            // As a writer that puts the times back: only the status-change time tells, once
            // the file-system clock has moved past the one it shows.
            auto clockPassed = [&st] {
                struct timespec now {};
                ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
                return std::tie(now.tv_sec, now.tv_nsec) >
                       std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
            };
            while (!clockPassed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, hostTarget.c_str(), times, 0), 0);
        });
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        platform::setContentOpenedHook(nullptr);
        EXPECT_GE(opens->load(), c.atOpen);
        EXPECT_EQ(groups(s), c.groups);
    }
    Service::setLimitSize(512);
}

// A ticked duplicate folder goes only while its own content, read again, is still its twin's:
// a file saved into it since the scan, or one edited in place with its time put back, keeps it.
TEST_F(DuplicateScanTest, ATickedFolderGoesOnlyWhileItsContentIsStillItsTwins) {
    struct Case {
        const char* name;
        std::function<void(const std::string& copy)> change;
    };
    const std::vector<Case> cases = {
        {"as scanned", nullptr},
        {"a file saved into it", [&](const std::string& copy) { writeFile(copy + "/new", "n"); }},
        {"a file in it edited, its time put back",
         [&](const std::string& copy) {
             const std::string x = host(copy + "/x");
             struct stat before;
             ASSERT_EQ(::stat(x.c_str(), &before), 0);
             {
                 std::fstream f(x, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(1000);
                 f.put('!');
             }
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, x.c_str(), times, 0), 0);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = home() + "/Case" + std::to_string(n++);
        writeFile(s + "/Project/x", content(600000, 'p'));
        writeFile(s + "/Project copy/x", content(600000, 'p'));
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        ASSERT_EQ(groups(s), std::vector<std::string>{"folder: Project Project copy"});
        auto group = category_->childrens[0];
        auto copy = group->childrens[1];
        ASSERT_EQ(copy->url.lastPathComponent(), "Project copy");
        group->state = -1;
        copy->state = 1;
        if (c.change) c.change(s + "/Project copy");
        auto finish = std::make_shared<Finish>();
        tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
            category_, tessaly::CleanServiceType::Duplicate, finish);
        auto [status, size, failed] = finish->wait();
        EXPECT_TRUE(exists(s + "/Project/x"));
        if (!c.change) {
            EXPECT_FALSE(exists(s + "/Project copy"));
            EXPECT_EQ(status, 0);
            EXPECT_EQ(size, 600000);
            continue;
        }
        EXPECT_TRUE(exists(s + "/Project copy/x"));
        EXPECT_EQ(status, tessaly::rawValue(tessaly::DeleteStatus::DeleteError));
        EXPECT_EQ(size, 0);
        EXPECT_EQ(failed, 1u);
        EXPECT_EQ(copy->deleteErrorDesc, "\u201cProject copy\u201d changed since the scan");
    }
}

// Depth is bounded by nothing but the tree: the walk holds a window of folders open, not one
// per level, so a pair deeper than the open-file limit allows is still found; a pair whose
// paths are longer than one system call takes is found, listed and removed as well.
TEST_F(DuplicateScanTest, PairsDeeperThanTheOpenFileLimitOrPathMaxAreFoundAndRemoved) {
    const struct {
        const char* name;
        int depth;
    } cases[] = {{"d", 300}, {"twenty-characters-20", 300}};
    // One more file in the deepest folder of a chain: no folder of it is a copy of the other's.
    auto addDeepest = [&](const std::string& top, int depth, const std::string& name) {
        int fd = ::open(host(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            const int sub =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = sub;
        }
        ASSERT_GE(fd, 0);
        const int file = ::openat(fd, "other", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::write(file, "a", 1), 1);
        ::close(file);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SuperScanService::setScanStatus(7, State::end);
        const std::string s = home() + "/Scan";
        const std::string a = deepChain(s + "/A", c.depth, content(600000, 'd'), c.name) + "/f";
        const std::string b = deepChain(s + "/B", c.depth, content(600000, 'd'), c.name) + "/f";
        addDeepest(s + "/A", c.depth, c.name);
        struct rlimit saved;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit limited = saved;
        limited.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_EQ(category_->childrens.size(), 1u);
        auto group = category_->childrens[0];
        ASSERT_EQ(group->childrens.size(), 2u);
        EXPECT_EQ(r.total(), 1200000);
        auto member = group->childrens[1];
        const std::string leaving = member->url.path();
        EXPECT_TRUE(leaving == a || leaving == b);
        EXPECT_EQ(member->size, 600000);
        EXPECT_TRUE(member->canDelete);
        group->state = -1;
        member->state = 1;
        auto finish = std::make_shared<Finish>();
        tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
            category_, tessaly::CleanServiceType::Duplicate, finish);
        auto [status, size, failed] = finish->wait();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(size, 600000);
        EXPECT_EQ(failed, 0u);
        EXPECT_FALSE(platform::itemIdentity(leaving));
        EXPECT_TRUE(platform::itemIdentity(leaving == a ? b : a));
        root().remove(s);
    }
}

// The digests of a feature's scan are its own: a stop of another feature (which raises the
// shared hasher's flag) cuts none of them short, so two folders that differ past their first
// file are not taken for twins.
TEST_F(DuplicateScanTest, AnotherFeaturesStopChangesNothing) {
    auto other = feature(9);
    auto category = addDuplicateCategory(other);
    auto seven = f_;
    const std::string s = home() + "/Scan";
    writeFile(s + "/D1/x", content(600000, 'x'));
    writeFile(s + "/D1/y", content(600000, 'a'));
    writeFile(s + "/D2/x", content(600000, 'x'));
    writeFile(s + "/D2/y", content(600000, 'b'));
    platform::setContentReadFault([seven](const std::string& p) {
        if (p.ends_with("/y")) SuperScanService::stopScan(seven);
        return 0;
    });
    scantest::ThreadedRecorder r(mainThread_);
    Service::scanDuplicate(other, {URL::fileURLWithPath(s)}, r.onProgress(), r.onPercent(),
                           r.onSingleDone(), r.onFeatureDone(), dispatch_);
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    drain();
    platform::setContentReadFault(nullptr);
    category_ = category;
    EXPECT_EQ(groups(s), std::vector<std::string>{"file: D1/x D2/x"});
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 1200000"});
}

TEST_F(DuplicateScanTest, OpaqueUnitsWeighByTypeAndCount) {
    // Two folders, each holding only a bundle without a node count: equal pseudo-sizes and
    // counts, so they are compared, and their contents decide.
    platform::setNodeCountProvider([](const URL&) { return std::nullopt; });
    const std::string s = home() + "/Scan";
    writeFile(s + "/P/Tool.app/Contents/bin", content(10, 't'));
    writeFile(s + "/Q/Tool.app/Contents/bin", content(10, 't'));
    writeFile(s + "/R/Tool.app/Contents/bin", content(10, 'r'));
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    EXPECT_EQ(groups(s), std::vector<std::string>{"folder: P Q"});
}

TEST_F(DuplicateScanTest, EmptyRootListEndsBeforeTheCallReturns) {
    scantest::ThreadedRecorder r(mainThread_);
    Service::scanDuplicate(f_, {}, r.onProgress(), r.onPercent(), nullptr, r.onFeatureDone(),
                           dispatch_);
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Start Duplicate FeatureInfo:7",
                                                    "DuplicateScanService Start",
                                                    "DuplicateScanService Finish-0"}));
    drain();
    EXPECT_EQ(r.percent().back(), 1.0f);
}

TEST_F(DuplicateScanTest, ARunningScanOnlyLogs) {
    SuperScanService::setScanStatus(7, State::start);
    scantest::ThreadedRecorder r(mainThread_);
    scan({home()}, r);
    drain();
    EXPECT_TRUE(r.events().empty());
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Start Duplicate FeatureInfo:7",
                                                    "DuplicateScanService Scanning"}));
}

// Holds the walk in its first directory look-up until released.
class Gate {
  public:
    void install() {
        platform::setContentTypeTreeProvider(
            [this](const URL& url) -> std::optional<platform::ContentTypeTree> {
                std::unique_lock<std::mutex> lock(m_);
                reached_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return open_; });
                return platform::defaultContentTypeTree(url);
            });
    }
    void waitReached() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return reached_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false, open_ = false;
};

TEST_F(DuplicateScanTest, EveryStopGivesOneCompletion) {
    const std::string s = home() + "/Scan";
    writeFile(s + "/a1", content(600000, 'a'));
    writeFile(s + "/a2", content(600000, 'a'));
    writeFile(s + "/D1/x", content(700000, 'x'));
    writeFile(s + "/D2/x", content(700000, 'x'));
    const std::string stopLine = "DuplicateScanService stopDuplicate Supend";
    auto count = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    {
        SCOPED_TRACE("stopScan during the walk");
        Gate gate;
        gate.install();
        scantest::ThreadedRecorder r(mainThread_);
        scan({s}, r);
        gate.waitReached();
        SuperScanService::stopScan(f_);
        gate.release();
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_EQ(count(logLines(), stopLine), 1);
        EXPECT_EQ(count(logLines(), "DuplicateScanService Finish"), 0);
        platform::setContentTypeTreeProvider(nullptr);
    }
    {
        SCOPED_TRACE("stopDuplicate during the walk");
        SuperScanService::setScanStatus(7, State::end);
        Gate gate;
        gate.install();
        scantest::ThreadedRecorder r(mainThread_);
        scan({s}, r);
        gate.waitReached();
        Service::stopDuplicate(f_, r.onFeatureDone("stop"));
        gate.release();
        drain();
        drain();
        EXPECT_EQ(r.events(), std::vector<std::string>{"stop 0"});
        ASSERT_FALSE(r.percent().empty());
        EXPECT_EQ(r.percent().back(), 1.0f);  // the bar ends
        EXPECT_EQ(count(logLines(), stopLine), 2);
        EXPECT_EQ(count(logLines(), "DuplicateScanService Finish"), 0);
        platform::setContentTypeTreeProvider(nullptr);
    }
    {
        SCOPED_TRACE("stopScan while the folders are digested");
        SuperScanService::setScanStatus(7, State::end);
        platform::setContentReadFault([this](const std::string& p) {
            if (p.find("/D") != std::string::npos) SuperScanService::stopScan(f_);
            return 0;
        });
        scantest::ThreadedRecorder r(mainThread_);
        scan({s}, r);
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        drain();
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_EQ(count(logLines(), stopLine), 3);
        EXPECT_EQ(count(logLines(), "DuplicateScanService Finish"), 0);
        platform::setContentReadFault(nullptr);
    }
    {
        SCOPED_TRACE("suspended when the digest phase starts");
        SuperScanService::setScanStatus(7, State::suspend);
        scantest::ThreadedRecorder r(mainThread_);
        Service::analysisDataForDuplicate({}, {}, f_, nullptr, nullptr, nullptr, r.onFeatureDone(),
                                          dispatch_, nullptr);
        drain();
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_EQ(count(logLines(), stopLine), 4);
    }
}

TEST_F(DuplicateScanTest, ReadingPrefixesFirstFindsTheSameGroups) {
    // Collision-heavy sizes: equal prefixes with different tails, equal files, lone files.
    const std::string s = home() + "/Scan";
    const size_t big = 9 * 65536 + 5;
    for (int i = 0; i < 12; ++i) {
        std::string tail(1, static_cast<char>('a' + i % 4));  // four contents, three copies each
        std::string body(big, 'p');
        body.back() = tail[0];
        writeFile(s + "/same-prefix/f" + std::to_string(i), body);
    }
    for (int i = 0; i < 6; ++i)
        writeFile(s + "/mixed/m" + std::to_string(i), content(600000, i % 3 == 2 ? 'b' : 'a'));
    writeFile(s + "/folder1/y", content(550000, 'y'));
    writeFile(s + "/folder2/y", content(550000, 'y'));
    std::vector<std::string> results[2];
    for (int quick = 0; quick < 2; ++quick) {
        tessaly::duplicate_detail::setQuickDigest(quick == 1);
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        results[quick] = groups(s);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[1].size(), 4u + 2u + 1u);
}

// Each byte of a file is read once at most: the ends of the first look are not read again, a
// file that diverges from its set's first member goes on from there, one left alone stops, and
// a set too large to read side by side at once is read in parts that still pair up.
TEST_F(DuplicateScanTest, EveryFileIsReadOnceAtMost) {
    const std::string s = home() + "/Scan";
    const size_t size = (1 << 20) + 3;
    const struct {
        const char* name;
        size_t at;  // where the middle differs, 0 for not at all
        char differs;
    } files[] = {
        {"a1", 0, 0},         {"a2", 0, 0},         // copies
        {"c1", 600000, 'c'},  {"c2", 600000, 'c'},  // copies like a1 at both ends only
        {"u", 300000, 'u'},                         // alone, like a1 at both ends only
        {"z", size - 1, 'z'},                       // another tail
    };
    Int64 total = 0;
    for (const auto& f : files) {
        std::string body = content(size, 'e');
        if (f.at) body[f.at] = f.differs;
        writeFile(s + "/" + f.name, body);
        total += static_cast<Int64>(size);
    }
    std::string many = "file:";
    for (int i = 10; i < 27; ++i) {
        writeFile(s + "/m" + std::to_string(i), content(700001, 'm'));
        total += 700001;
        many += " m" + std::to_string(i);
    }
    for (bool quick : {true, false}) {
        EXPECT_LE(bytesReadScanning(s, quick), total) << quick;
        EXPECT_EQ(groups(s), (std::vector<std::string>{"file: a1 a2", "file: c1 c2", many}))
            << quick;
    }
}

// A file that no other file can equal is never read whole: one of a size of its own is never
// opened, one whose first or last 64 KiB no other file of its size shares is read no further;
// equal-size files that differ anywhere are no pair, small or large.
TEST_F(DuplicateScanTest, AFileNoOtherCanEqualIsNeverReadWhole) {
    const std::string s = home() + "/Scan";
    const size_t size = (2 << 20) + 7;
    auto variant = [&](size_t at, char c) {
        std::string body = content(size, 'e');
        body[at] = c;
        return body;
    };
    writeFile(s + "/a1", variant(size / 2, 'e'));
    writeFile(s + "/a2", variant(size / 2, 'e'));
    writeFile(s + "/head1", content(size + 1, 'h'));  // another first byte
    writeFile(s + "/head2", content(size + 1, 'i'));
    writeFile(s + "/tail1", variant(size - 2, 't'));  // the same size and head as a1
    writeFile(s + "/mid1", variant(size / 3, 'm'));   // like a1 at both ends
    writeFile(s + "/lone", content(size + 2, 'l'));
    writeFile(s + "/small1", content(100000, 's'));  // read whole at once, never digested
    std::string other = content(100000, 's');
    other[50000] = 'o';
    writeFile(s + "/small2", other);
    auto opened = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::vector<std::string>>();
    platform::setContentOpenedHook([=](const std::string& path) {
        std::lock_guard<std::mutex> lock(*opened);
        seen->push_back(path);
    });
    Service::setLimitSize(64);
    SuperScanService::setScanStatus(7, State::end);
    scantest::ThreadedRecorder r(mainThread_);
    const Int64 before = platform::contentBytesRead();
    scanToEnd({s}, r);
    platform::setContentOpenedHook(nullptr);
    Service::setLimitSize(512);
    EXPECT_EQ(groups(s), (std::vector<std::string>{"file: a1 a2"}));
    EXPECT_EQ(std::count(seen->begin(), seen->end(), s + "/lone"), 0);
    // a1 and a2 whole, mid1 up to its difference, the ends of head1, head2 and tail1, and both
    // small files.
    const Int64 ends = 2 * 65536;
    EXPECT_LE(platform::contentBytesRead() - before,
              static_cast<Int64>(3 * size) + 3 * ends + 2 * 100000);
}

// Folders go through the file groups' steps: folders of one size whose files differ in their
// first byte cost the ends of those files, a folder alone in its size costs no read, and twins
// are read once, in one read with the file groups (a copy outside them is shown with one of
// the twins' files).
TEST_F(DuplicateScanTest, FoldersThatDifferEarlyCostTheirEndsAndTwinsOneRead) {
    const std::string s = home() + "/Scan";
    const size_t big = (2 << 20) + 5, mid = (1 << 20) + 3;
    auto starting = [&](char first) {
        std::string body = content(big, 'f');
        body[0] = first;
        return body;
    };
    writeFile(s + "/F1/x", starting('1'));
    writeFile(s + "/F2/x", starting('2'));
    for (const char* f : {"F1/s", "F2/s", "D1/s", "D2/s"}) writeFile(s + "/" + f, content(900, 's'));
    writeFile(s + "/D1/x", content(mid, 'd'));
    writeFile(s + "/D2/x", content(mid, 'd'));
    writeFile(s + "/copy", content(mid, 'd'));
    writeFile(s + "/E/x", content(big + 1, 'e'));  // alone in its size
    const Int64 ends = 2 * 65536, twins = 3 * static_cast<Int64>(mid) + 4 * 900;
    for (bool quick : {true, false}) {
        const Int64 read = bytesReadScanning(s, quick);
        EXPECT_EQ(groups(s), (std::vector<std::string>{"file: D1/x copy", "folder: D1 D2"}))
            << quick;
        EXPECT_LE(read, (quick ? 2 * ends : 2 * static_cast<Int64>(big)) + twins) << quick;
    }
}

// Stop, then scan again at once: the stopped run is still walking when the new one starts.
// It reports nothing and builds nothing; the new run builds the tree alone and reports once.
TEST_F(DuplicateScanTest, ANewScanSilencesTheStoppedOne) {
    const std::string s = home() + "/Scan";
    writeFile(s + "/a1", content(600000, 'a'));
    writeFile(s + "/a2", content(600000, 'a'));
    writeFile(s + "/D1/x", content(700000, 'x'));
    writeFile(s + "/D2/x", content(700000, 'x'));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        SuperScanService::setScanStatus(7, State::end);
        Gate gate;
        gate.install();
        scantest::ThreadedRecorder first(mainThread_), second(mainThread_);
        scan({s}, first);
        gate.waitReached();
        SuperScanService::stopScan(f_);
        scan({s}, second);
        gate.release();
        ASSERT_TRUE(pumpUntil([&] { return second.doneCalls() > 0; }));
        drain();
        drain();
        platform::setContentTypeTreeProvider(nullptr);
        EXPECT_TRUE(first.events().empty());
        EXPECT_EQ(second.events(),
                  std::vector<std::string>{"done " + std::to_string(2 * 600000 + 2 * 700000)});
        EXPECT_EQ(groups(s), (std::vector<std::string>{"file: a1 a2", "folder: D1 D2"}));
    }
}

// A shared folder swapped for a link between the scan and the clean: the ticked copy's path
// now leads through the link to the original, which the clean must not touch.
TEST_F(DuplicateScanTest, ACleanNeverRemovesThroughAParentSwappedForALink) {
    writeFile("/Users/Shared/Dir/x", content(600000, 'x'));
    writeFile(home() + "/Docs/x", content(600000, 'x'));
    writeFile(home() + "/Docs/notes", "n");  // the folders are no pair
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({"/Users/Shared/Dir", home() + "/Docs"}, r);
    ASSERT_EQ(category_->childrens.size(), 1u);
    auto group = category_->childrens[0];
    ASSERT_EQ(group->childrens.size(), 2u);
    ASSERT_EQ(group->childrens[0]->url.path(), "/Users/Shared/Dir/x");
    group->state = -1;
    group->childrens[0]->state = 1;
    root().remove("/Users/Shared/Dir");
    symlink("/Users/Shared/Dir", home() + "/Docs");
    auto finish = std::make_shared<Finish>();
    tessaly::CleanService::cleanDuplicateAndSimilarCategorys(
        category_, tessaly::CleanServiceType::Duplicate, finish);
    auto [status, size, failed] = finish->wait();
    EXPECT_TRUE(exists(home() + "/Docs/x"));
    EXPECT_EQ(status, tessaly::rawValue(tessaly::DeleteStatus::DeleteError));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(failed, 1u);
}

// Many size groups read at once on the pool, each with two pairs and a stranger; then a stop
// from inside one of those reads, while other groups are still being read.
TEST_F(DuplicateScanTest, SizeGroupsReadTogetherThenAStopInTheirMidst) {
    const std::string s = home() + "/Scan";
    constexpr int kGroups = 12;
    std::vector<std::string> expected;
    for (int g = 0; g < kGroups; ++g) {
        const size_t size = 600000 + 70000 * g;
        const std::string n = std::to_string(g);
        for (const char* copy : {"a", "b"}) {
            writeFile(s + "/g" + n + "p" + copy, content(size, 'p'));
            writeFile(s + "/g" + n + "q" + copy, content(size, 'q'));
        }
        writeFile(s + "/g" + n + "z", content(size, 'z'));
        expected.push_back("file: g" + n + "pa g" + n + "pb");
        expected.push_back("file: g" + n + "qa g" + n + "qb");
    }
    std::sort(expected.begin(), expected.end());
    for (bool quick : {true, false}) {
        tessaly::duplicate_detail::setQuickDigest(quick);
        SuperScanService::setScanStatus(7, State::end);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd({s}, r);
        EXPECT_EQ(groups(s), expected) << quick;
        EXPECT_EQ(r.doneCalls(), 1) << quick;
    }

    const std::string stopLine = "DuplicateScanService stopDuplicate Supend";
    auto lines = logLines();
    const auto stopsBefore = std::count(lines.begin(), lines.end(), stopLine);
    std::atomic<int> opens{0};
    platform::setContentReadFault([this, &opens](const std::string&) {
        if (opens.fetch_add(1) == kGroups * 2) SuperScanService::stopScan(f_);
        return 0;
    });
    SuperScanService::setScanStatus(7, State::end);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd({s}, r);
    drain();
    platform::setContentReadFault(nullptr);
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), stopLine) - stopsBefore, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DuplicateScanService Finish"), 2);
}

}  // namespace
}  // namespace duptest
