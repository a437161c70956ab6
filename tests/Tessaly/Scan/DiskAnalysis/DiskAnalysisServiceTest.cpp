// Pruning a disk-usage tree after a clean.
#include <gtest/gtest.h>

#include <any>
#include <functional>

#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/TempRoot.h"

using tessaly::CategoryInformation;
using tessaly::DiskAnalysisService;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using tessaly::SuperScanService;
using tessaly::URL;

namespace {

// The tree's status fields are plain Int, so the enum values are unwrapped once here. kGone has a
// second effect in build(): a file node with it is deleted from disk again, as the clean would
// have left things.
constexpr Int kGone = tessaly::rawValue(tessaly::DeleteStatus::DeleteSuccess);
constexpr Int kFailed = tessaly::rawValue(tessaly::DeleteStatus::DeleteError);
constexpr Int kPending = tessaly::rawValue(tessaly::DeleteStatus::Deleteing);

// A tree as the application hands it back after a clean: check-box states, and the statuses
// and texts the clean wrote on the leaves.
struct Node {
    // Used three ways: as the entry's title, as the last path component on disk below the parent,
    // and as the name render() prints. The root's name is only a title, because its path is the
    // case's base folder.
    std::string name;
    // Check-box value: 1 is checked, 0 unchecked and -1 mixed, that is, a folder with only part of
    // its content checked.
    Int state = 0;
    // Bytes the tree claims, not bytes on disk: build() writes a single "x" into each file
    // whatever this says.
    Int64 size = 0;
    // 0 means the clean wrote nothing here, which is the normal case for folders; only refused()
    // puts a status on one.
    Int status = 0;
    std::string error;
    std::vector<Node> kids;
    bool canDelete = true;
    // Decides between mkdir and writeFile in build(), and also sets contentsListed on the scan
    // record. An empty kids list does not make a node a file.
    bool folder = false;
};

// Leaves are deletable and have no kids; status and error stay at their defaults for a file the
// clean did not handle.
Node file(std::string name, Int state, Int64 size, Int status = 0, std::string error = "") {
    return Node{std::move(name), state, size, status, std::move(error), {}, true, false};
}

// Adding up the direct kids is enough, since nested folders were built first and already carry
// their own sums: R with a of 10 and B holding c of 5 gets 10 + 5 = 15. The loop has to run before
// kids is moved into the node.
Node folder(std::string name, Int state, std::vector<Node> kids, bool canDelete = true) {
    Int64 size = 0;
    for (const auto& k : kids) size += k.size;
    return Node{std::move(name), state, size, 0, "", std::move(kids), canDelete, true};
}

// A checked entry the selection refused with a reason, nothing below it queued.
Node refused(Node n, std::string why) {
    // The status goes on the folder itself while its kids keep status 0, which sets this apart
    // from a folder that fails because of an item inside it.
    n.status = kFailed;
    n.error = std::move(why);
    return n;
}

// "name(state,size)[children]" of what is left.
std::string render(const FileInformation& e) {
    // Prints state and size together, so one string comparison covers unchecking, shrinking and
    // dropping of entries.
    std::string s = e.title + "(" + std::to_string(e.state) + "," + std::to_string(e.size) + ")";
    // An emptied folder prints without brackets, just like a file: D with nothing left in it is
    // "D(0,0)".
    if (e.childrens.empty()) return s;
    s += "[";
    for (size_t i = 0; i < e.childrens.size(); ++i) {
        if (i) s += " ";
        // Each child is dereferenced unchecked, so the pruned list must not hold null entries.
        s += render(*e.childrens[i]);
    }
    return s + "]";
}

// Fixture that keeps two pictures of one tree in step: the FileInformation entries in memory and
// the matching folders and files under the temporary root. Pruning reads the first and acts on the
// second, so the tests can compare both afterwards.
class DiskUsagePruningTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        // Each table case installs its own FaultFileManager; resetting it here keeps the last
        // case's planned failure and call record out of later tests.
        tessaly::setFileManager(nullptr);
        TempRootTest::TearDown();
    }

    // Builds the entries, and on disk the folders and the files the clean did not remove.
    std::shared_ptr<FileInformation> build(const Node& n, const std::string& path,
                                           const std::shared_ptr<FileInformation>& parent) {
        // The folder must exist before the recursion below creates its kids inside it.
        if (n.folder)
            mkdir(path);
        else
            writeFile(path, "x");
        // As the scan records them: a folder's entries are listed one by one.
        auto record = platform::scanRecordAt(path);
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The entry is still built without a record, which is why the copy below
        // is guarded.
        EXPECT_TRUE(record.ok()) << path;
        // Deleted only after the record was taken, so the entry describes a file that existed at
        // scan time. Folders are left standing whatever their status, since removing emptied ones
        // is the behaviour under test.
        if (n.status == kGone && !n.folder) root().remove(path);
        auto e = std::make_shared<FileInformation>(
            n.state, 0, 0, n.name, platform::Image(), n.size, platform::Date(),
            URL::fileURLWithPath(path, n.folder), "", n.canDelete, true, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 1, 0, parent);
        if (record) e->scanRecord = *record;
        e->scanRecord.contentsListed = n.folder;
        e->deleteStatus = n.status;
        e->deleteErrorDesc = n.error;
        // Kids are built after their parent because each constructor call takes the parent entry;
        // pushing them in order keeps the order of the Node list, which render() relies on.
        for (const auto& k : n.kids) e->childrens.push_back(build(k, path + "/" + k.name, e));
        return e;
    }

    // Wraps top-level entries in a category of the disk-analysis kind, with its own size left at
    // 0. The tests read sizes from the entries, never from this category.
    std::shared_ptr<CategoryInformation> category(std::vector<std::shared_ptr<FileInformation>> e) {
        return std::make_shared<CategoryInformation>(
            0, 0, "All", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::AnalysisDisk), std::vector<URL>{},
            std::move(e), nullptr, std::any(), 0, false);
    }
};

}  // namespace

// Table test of sortCategory. Its size rule has two sides. Bytes lost in a mixed folder are taken
// from that folder only: A goes from 90 to 40 while R still says 90. Bytes lost in a checked
// folder are also taken from the parent: when D loses q of 20 and keeps p of 10, both D and R go
// from 30 to 10.
TEST_F(DiskUsagePruningTest, DropsWhatIsGoneAndUnchecksTheRest) {
    const struct Case {
        std::string name;
        Node root;
        // Sum of the files that went, counted even when the folder around them stays: a D that
        // cannot be deleted still yields the 10 of its file p.
        Int64 bytes;
        // Titles in the order reported. A checked folder is reported as one item: with p failing
        // inside E inside D, only D is listed.
        std::vector<std::string> failed;
        // One line per failed entry, each ending in a newline. A folder kept because of an inner
        // failure takes over that item's text, such as "busy".
        std::string text;
        // Expected render() of the root. Entries that stay below the root end with state 0, while
        // the root keeps the state it came with.
        std::string after;
        // Paths below the root that must (true) or must not (false) be on disk afterwards.
        std::vector<std::pair<std::string, bool>> disk;
        // Makes removal of the path D directly below the case's root fail, so a case that sets
        // this needs a folder of that name there.
        bool removalFails = false;
        // Made after the scan, below the root: "x/" a folder, "x@" a link, else a file.
        std::vector<std::string> added = {};
    } cases[] = {
        {"nothing checked",
         folder("R", 0, {file("a", 0, 10), folder("B", 0, {file("c", 0, 5)})}),
         0,
         {},
         "",
         "R(0,15)[a(0,10) B(0,5)[c(0,5)]]",
         {{"B", true}}},
        {"checked file removed",
         folder("R", -1, {file("a", 1, 100, kGone), file("b", 0, 7)}),
         100,
         {},
         "",
         "R(-1,7)[b(0,7)]",
         {}},
        {"only the direct parent shrinks",
         folder("R", -1, {folder("A", -1, {file("x", 1, 50, kGone), file("y", 0, 40)})}),
         50,
         {},
         "",
         "R(-1,90)[A(0,40)[y(0,40)]]",
         {}},
        {"failed file stays unchecked",
         folder("R", -1, {file("f", 1, 30, kFailed, "T")}),
         0,
         {"f"},
         "T\n",
         "R(-1,30)[f(0,30)]",
         {}},
        {"file never reached",
         folder("R", -1, {file("f", 1, 30, kPending, "not sent")}),
         0,
         {"f"},
         "not sent\n",
         "R(-1,30)[f(0,30)]",
         {}},
        {"checked folder emptied",
         folder(
             "R", -1,
             {folder("D", 1, {file("p", 1, 10, kGone), file("q", 1, 20, kGone)}), file("k", 0, 1)}),
         30,
         {},
         "",
         "R(-1,1)[k(0,1)]",
         {{"D", false}, {"k", true}}},
        {"checked folder emptied through a sub-folder",
         folder("R", -1,
                {folder("D", 1,
                        {folder("E", 1, {file("p", 1, 10, kGone)}), file("q", 1, 20, kGone)})}),
         30,
         {},
         "",
         "R(-1,0)",
         {{"D", false}}},
        // The folder keeping it fails with the item's reason; what went counts.
        {"checked folder with a failure deep down",
         folder("R", -1,
                {folder("D", 1,
                        {folder("E", 1, {file("p", 1, 10, kFailed, "busy")}),
                         file("q", 1, 20, kGone)})}),
         20,
         {"D"},
         "busy\n",
         "R(-1,10)[D(0,10)[E(0,10)[p(0,10)]]]",
         {{"D/E", true}, {"D/q", false}}},
        {"two removed siblings",
         folder("R", -1,
                {file("a", 0, 1), file("b", 1, 2, kGone), file("c", 0, 3), file("d", 1, 4, kGone),
                 file("e", 0, 5)}),
         6,
         {},
         "",
         "R(-1,9)[a(0,1) c(0,3) e(0,5)]",
         {}},
        {"checked root is never judged itself",
         folder("R", 1, {file("a", 1, 5, kGone), file("b", 1, 6, kFailed, "no")}),
         5,
         {"b"},
         "no\n",
         "R(1,6)[b(0,6)]",
         {}},
        // Emptied but still there: the bytes that went count, the folder is a failure.
        {"folder the user may not delete",
         folder("R", -1, {folder("D", 1, {file("p", 1, 10, kGone)}, false)}),
         10,
         {"D"},
         "\u201cD\u201d could not be removed\n",
         "R(-1,0)[D(0,0)]",
         {{"D", true}}},
        {"removal that fails",
         folder("R", -1, {folder("D", 1, {file("p", 1, 10, kGone)})}),
         10,
         {"D"},
         "\u201cD\u201d couldn\u2019t be removed: Permission denied\n",
         "R(-1,0)[D(0,0)]",
         {{"D", true}},
         true},
        // Added since the scan: the emptied folder stays with it, never removed whole.
        {"a file saved into the checked folder",
         folder("R", -1, {folder("D", 1, {file("p", 1, 10, kGone)})}),
         10,
         {"D"},
         "\u201cD\u201d holds items added since the scan\n",
         "R(-1,0)[D(0,0)]",
         {{"D/new-report.docx", true}},
         false,
         {"D/new-report.docx"}},
        {"an empty sub-folder added",
         folder("R", -1, {folder("D", 1, {folder("E", 1, {file("p", 1, 10, kGone)})})}),
         10,
         {"D"},
         "\u201cD\u201d holds items added since the scan\n",
         "R(-1,0)[D(0,0)]",
         {{"D/E", false}, {"D/F", true}},
         false,
         {"D/F/"}},
        {"a link added",
         folder("R", -1, {folder("D", 1, {file("p", 1, 10, kGone)})}),
         10,
         {"D"},
         "\u201cD\u201d holds items added since the scan\n",
         "R(-1,0)[D(0,0)]",
         {{"D/link", true}},
         false,
         {"D/link@"}},
        // The name is the entry's own: a removed file is not its folder twin.
        {"a removed file beside its case twin folder",
         folder("R", -1, {file("Foo", 1, 3, kGone), folder("foo", 0, {file("k", 0, 1)})}),
         3,
         {},
         "",
         "R(-1,1)[foo(0,1)[k(0,1)]]",
         {{"foo/k", true}}},
        {"a folder the selection refused keeps its own reason",
         folder("R", 1, {refused(folder("H", 1, {file("n", 1, 4)}), "\u201cH\u201d is a home folder")}),
         0,
         {"H"},
         "\u201cH\u201d is a home folder\n",
         "R(1,4)[H(0,4)[n(0,4)]]",
         {{"H/n", true}}},
        {"mixed folder whose entries all went",
         folder("R", -1, {folder("A", -1, {file("x", 1, 5, kGone)})}),
         5,
         {},
         "",
         "R(-1,5)[A(0,0)]",
         {{"A", true}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, case0, case1 and so on, so that what one case leaves on disk cannot
        // change the next.
        const std::string base = home() + "/case" + std::to_string(n++);
        // A fresh manager per case also means a fresh list of recorded calls, which the last loop
        // checks against this case's base alone.
        auto faults = std::make_shared<testsupport::FaultFileManager>();
        if (c.removalFails) faults->failRemove(base + "/D");
        tessaly::setFileManager(faults);
        auto root = build(c.root, base, nullptr);
        // Runs after build() has taken the scan records, so these items are unknown to the tree
        // when the pruning looks at the disk.
        for (const std::string& item : c.added) {
            // Cuts off the marker character: "D/F/" becomes D/F and "D/link@" becomes D/link. For
            // a plain file this would cut the last letter of its name, so that branch joins the
            // full item instead.
            const std::string path = base + "/" + item.substr(0, item.size() - 1);
            if (item.back() == '/')
                mkdir(path);
            else if (item.back() == '@')
                symlink(path, "/etc/passwd");
            else
                writeFile(base + "/" + item, "saved since");
        }
        // The test keeps its own pointer to the root, so it can render the same object that the
        // category's pruning changed in place.
        auto all = category({root});
        auto [bytes, failed, text] = DiskAnalysisService::sortCategory(all);
        EXPECT_EQ(bytes, c.bytes);
        std::vector<std::string> failedNames;
        for (const auto& e : failed) failedNames.push_back(e->title);
        EXPECT_EQ(failedNames, c.failed);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(render(*root), c.after);
        for (const auto& [path, present] : c.disk)
            EXPECT_EQ(exists(base + "/" + path), present) << path;
        // The top entry stays in the category even when it was checked or has lost all its
        // content.
        EXPECT_EQ(all->childrens.size(), 1u);
        // Only directories are removed here, never a file the clean left in place.
        for (const auto& path : faults->paths(testsupport::FaultFileManager::Call::removeItem))
            EXPECT_EQ(path.rfind(base + "/", 0), 0u) << path;
    }
}

// Covers the two inputs with nothing to prune, an empty entry list and a null category; both must
// return 0 bytes instead of reaching for a first entry.
TEST_F(DiskUsagePruningTest, CategoryWithoutEntries) {
    auto [bytes, failed, text] = DiskAnalysisService::sortCategory(category({}));
    EXPECT_EQ(bytes, 0);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(text, "");
    auto none = DiskAnalysisService::sortCategory(nullptr);
    EXPECT_EQ(std::get<0>(none), 0);
}

// Later entries of the category are not visited, and nothing is renumbered.
TEST_F(DiskUsagePruningTest, OnlyTheFirstEntryIsPrunedAndNumbersStay) {
    auto first =
        build(folder("R", -1, {file("a", 1, 1, kGone), file("b", 0, 2)}), home() + "/one", nullptr);
    // Entry b sits at index 1 but gets the number 2, so the later check can tell a kept number
    // from one newly derived from a position, which would be 0 or 1.
    first->childrens[1]->setFinderID(2);
    auto second = build(folder("S", -1, {file("c", 1, 3, kGone)}), home() + "/two", nullptr);
    auto all = category({first, second});
    // Only a's single byte counts. Visiting the second entry as well would give 1 + 3 = 4.
    EXPECT_EQ(std::get<0>(DiskAnalysisService::sortCategory(all)), 1);
    EXPECT_EQ(first->childrens.at(0)->finderID(), 2);
    // File c is already gone from disk and marked so, yet its entry is still listed and checked
    // because its tree was not visited.
    EXPECT_EQ(render(*second), "S(-1,3)[c(1,3)]");
}
