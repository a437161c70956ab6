/*
 * Runs the shredder over files in a temporary tree and checks its report, the joined success flag
 * and what is left on disk. Paths the process may shred are overwritten and removed in-process;
 * other users' files go to a fake helper that records requests and answers as told, without
 * touching the files. A folder is walked and then reported as one entry under its own path. The
 * overwrite step hook, the file manager and the shared helper client are global to the process, so
 * a test must set them before it calls shred, and a hook that captures locals must be cleared
 * before those locals die.
 */
#include "Tessaly/ToolKits/ShreadService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "tests/Tessaly/ToolKits/ShredFixture.h"
#include "tests/support/PrivateMounts.h"

namespace shredtest {
namespace {

using platform::OverwriteStep;
using Status = ShreadService::ShredStatus;

// Report entries hold the plain integer, so expectations turn the enum into its raw value before
// comparing.
constexpr Int raw(Status s) {
    return static_cast<Int>(s);
}

class ShreadServiceTest : public ShredTest {};

// Counts the overwrite's opens per path (three passes and the read-back for a file shredded
// in-process) and can fail the first open of one path.
class OpenCounter {
  public:
    // With the default err of 0 the hook returns 0 for whatever path it sees, so a counter built
    // without arguments only counts.
    explicit OpenCounter(std::string failPath = "", int err = 0)
        : failPath_(std::move(failPath)), err_(err) {
        // The hook captures this, so the counter has to outlive the shredding it watches; the
        // destructor takes the hook out again. A test that uses a counter should not install a
        // second hook beside it.
        platform::setOverwriteStepHook(
            [this](OverwriteStep step, const std::string& path, std::int64_t) {
                if (step != OverwriteStep::open) return 0;
                // The count is written where the overwrite runs and read from the test body, so
                // both sides take the mutex.
                std::lock_guard<std::mutex> lock(m_);
                ++opens_[path];
                return path == failPath_ ? err_ : 0;
            });
    }
    ~OpenCounter() { platform::setOverwriteStepHook({}); }
    int opens(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        // Looking up a path that was never opened inserts a zero, so the answer for it is 0 and
        // callers need no check of their own.
        return opens_[path];
    }

  private:
    std::mutex m_;
    std::map<std::string, int> opens_;
    std::string failPath_;
    int err_;
};

TEST(ShredStatusTest, RawValuesAndConstruction) {
    EXPECT_EQ(raw(Status::Success), 0);
    EXPECT_EQ(raw(Status::ShredFail), 1);
    EXPECT_EQ(raw(Status::DeleteFail), 2);
    EXPECT_EQ(raw(Status::PrivilegeFail), 3);
    EXPECT_EQ(raw(Status::Prepare), 4);
    EXPECT_EQ(static_cast<Int>(ShreadService::ShredType::Folder), 1);
    EXPECT_EQ(static_cast<Int>(ShreadService::ShredType::File), 2);
    // Raw values 0 to 4 convert to a status; the neighbours -1 and 5 mark both ends of the range
    // and give nullopt instead of an invalid enum value.
    for (Int r = 0; r <= 4; ++r)
        EXPECT_EQ(ShreadService::ShredStatusFromRawValue(r), static_cast<Status>(r));
    for (Int r : {Int{-1}, Int{5}, Int{100}})
        EXPECT_EQ(ShreadService::ShredStatusFromRawValue(r), std::nullopt) << r;
}

TEST_F(ShreadServiceTest, NothingToShredReportsTrueAndEmptyOnTheMainQueue) {
    mkdir(doc("empty folder"));
    struct Case {
        const char* name;
        std::vector<std::string> paths;
    };
    for (const Case& c : std::vector<Case>{
             {"empty list", {}},
             {"missing path", {doc("missing.txt")}},
             {"folder with nothing in it", {doc("empty folder")}},
         }) {
        SCOPED_TRACE(c.name);
        // The three inputs take different ways to the same end: no path at all, a path that does
        // not exist, and a folder whose walk finds nothing. None of them counts as a failure, so
        // the flag stays true with no entry in the report.
        Outcome out = shred(c.paths);
        EXPECT_TRUE(out.onMainThread);
        EXPECT_TRUE(out.flag);
        EXPECT_TRUE(out.report.empty());
    }
    EXPECT_TRUE(exists(doc("empty folder"))) << "an empty folder is not shredded";
    EXPECT_TRUE(helper_->requests().empty());
}

TEST_F(ShreadServiceTest, OwnFilesAreOverwrittenThreeTimesCheckedAndRemoved) {
    writeFile(doc("report.pdf"), std::string(5000, 'x'));
    writeFile(doc("empty.txt"), "");
    OpenCounter counter;
    // report.pdf is named twice on purpose. One shredding opens it four times, so a count of 8, or
    // a failure on the second turn because the file is already gone, would show that duplicates
    // were not merged.
    Outcome out = shred({doc("report.pdf"), doc("empty.txt"), doc("report.pdf")});
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(out.report, (Report{{doc("report.pdf"), ok()}, {doc("empty.txt"), ok()}}));
    EXPECT_EQ(counter.opens(doc("report.pdf")), 4) << "three passes and the read-back, once";
    EXPECT_FALSE(exists(doc("report.pdf")));
    EXPECT_FALSE(exists(doc("empty.txt"))) << "nothing to overwrite, still removed";
    EXPECT_TRUE(helper_->requests().empty());
}

TEST_F(ShreadServiceTest, AFailedOverwriteIsShredFailAndTheFileStaysIntact) {
    const std::string contents = "secret contents";
    writeFile(doc("read-only.txt"), contents);
    chmod(doc("read-only.txt"), 0444);
    writeFile(doc("fine.txt"), "other");
    // Root opens any file for writing; the hook refuses the open as the system would.
    OpenCounter counter(doc("read-only.txt"), EACCES);
    Outcome out = shred({doc("read-only.txt"), doc("fine.txt")});
    EXPECT_FALSE(out.flag);
    // The text is the failing step followed by errno: EACCES is 13, hence "fopen 13". One failure
    // makes the joined flag false but does not stop fine.txt from being shredded.
    EXPECT_EQ(out.report, (Report{{doc("read-only.txt"), {raw(Status::ShredFail), "fopen 13"}},
                                  {doc("fine.txt"), ok()}}));
    ASSERT_TRUE(exists(doc("read-only.txt"))) << "never unlinked with its content intact";
    EXPECT_EQ(read(doc("read-only.txt")), contents);
    EXPECT_FALSE(exists(doc("fine.txt")));
}

TEST_F(ShreadServiceTest, AFailedRemovalIsDeleteFail) {
    writeFile(doc("stuck.txt"), "abc");
    // Only the removal is made to fail, so the overwrite has already finished by then. The three
    // bytes of "abc" have become three zero bytes, which separates DeleteFail from ShredFail,
    // where the content may still be there.
    fm_->failRemove(doc("stuck.txt"), EPERM);
    Outcome out = shred({doc("stuck.txt")});
    EXPECT_FALSE(out.flag);
    ASSERT_EQ(out.report.count(doc("stuck.txt")), 1u);
    EXPECT_EQ(out.report[doc("stuck.txt")].first, raw(Status::DeleteFail));
    EXPECT_FALSE(out.report[doc("stuck.txt")].second.empty());
    EXPECT_EQ(read(doc("stuck.txt")), std::string(3, '\0')) << "overwritten, then kept";
}

// What is not a regular file is never opened for writing: a link goes itself, the rest stays
// and is reported failed. A FIFO with no writer would block an open for ever.
TEST_F(ShreadServiceTest, OnlyRegularFilesAreOpenedForOverwriting) {
    writeFile(doc("target.txt"), "target stays");
    // The fixture's symlink takes the link first and its target second, the other way round from
    // the system call.
    symlink(doc("link"), doc("target.txt"));
    makeFifo(doc("pipe"));
    mkdir(doc("folder"));
    writeFile(doc("folder/inside.txt"), "inside stays");
    // Creating a device node needs privileges the test account may not have, so the device joins
    // the paths and the expectations only when mknod succeeded.
    bool haveDevice = ::mknod(host(doc("null-device")).c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    OpenCounter counter;

    std::vector<std::string> paths = {doc("link"), doc("pipe"), doc("folder")};
    if (haveDevice) paths.push_back(doc("null-device"));
    // Calling the file half directly hands it the folder as if it were a file. A whole shred walks
    // folders, as the tests further down show, so this refusal would not be reached that way.
    Outcome out = runHalf(Half::files, paths);

    const Entry refused{raw(Status::ShredFail), ShreadService::notRegularFileText};
    Report expected{{doc("link"), ok()}, {doc("pipe"), refused}, {doc("folder"), refused}};
    if (haveDevice) expected[doc("null-device")] = refused;
    EXPECT_FALSE(out.flag);
    EXPECT_EQ(out.report, expected);
    EXPECT_FALSE(exists(doc("link"))) << "the link itself is removed";
    EXPECT_EQ(read(doc("target.txt")), "target stays");
    EXPECT_TRUE(exists(doc("pipe")));
    EXPECT_EQ(read(doc("folder/inside.txt")), "inside stays");
    if (haveDevice) {
        EXPECT_TRUE(exists(doc("null-device")));
    }
    // Zero opens matter more than the report here: even one open for writing would hang on the
    // pipe or reach through the link. The target is checked by its own path as well.
    for (const auto& p : paths) EXPECT_EQ(counter.opens(p), 0) << p;
    EXPECT_EQ(counter.opens(doc("target.txt")), 0);
}

TEST_F(ShreadServiceTest, ALinkToAFolderIsRemovedNotEmptied) {
    mkdir(doc("real"));
    writeFile(doc("real/keep.txt"), "keep");
    symlink(doc("alias"), doc("real"));
    Outcome out = shred({doc("alias")});
    EXPECT_TRUE(out.flag);
    // The entry stands under the link's own path, and removing the link is the whole success. If
    // the link were followed like a folder, keep.txt would be overwritten.
    EXPECT_EQ(out.report, (Report{{doc("alias"), ok()}}));
    EXPECT_FALSE(exists(doc("alias")));
    EXPECT_EQ(read(doc("real/keep.txt")), "keep");
}

TEST_F(ShreadServiceTest, OtherUsersFilesGoToTheHelperInOneShredRequest) {
    writeFile(doc("theirs-1"), "a");
    writeFile(doc("theirs-2"), "b");
    writeFile(doc("mine"), "c");
    writeFile(doc("unreadable"), "d");
    writeFile(doc("not-deletable"), "e");
    foreign(doc("theirs-1"));
    foreign(doc("theirs-2"));
    // These two faults part ways. Unreadable attributes leave the owner unknown, so the item is
    // refused without asking the helper, while an item known to be not deletable by this process
    // is sent to it.
    fm_->failAttributes(doc("unreadable"));
    fm_->setNotDeletable(doc("not-deletable"));
    Outcome out = shred(
        {doc("theirs-1"), doc("theirs-2"), doc("mine"), doc("unreadable"), doc("not-deletable")});

    ASSERT_EQ(helper_->requests().size(), 1u);
    auto request = helper_->requests()[0];
    EXPECT_EQ(request.event, 2);
    std::set<std::string> keys;
    for (const auto& [key, value] : request.eventDict) {
        keys.insert(key);
        ASSERT_TRUE(value.isDict()) << key;
        // The request carries its paths as dictionary keys, each with an empty dictionary as its
        // value; nothing else about the files is sent.
        EXPECT_TRUE(value.asDict()->empty()) << key;
    }
    // An item whose facts cannot be read is no one's to shred: it stays, with the reason.
    EXPECT_EQ(keys,
              (std::set<std::string>{doc("theirs-1"), doc("theirs-2"), doc("not-deletable")}));
    // Three paths need the helper but the client is asked for a proxy once, by the bundle
    // identifier with "Helper" appended and the launchd system domain.
    EXPECT_EQ(client_->asked(),
              (std::vector<std::pair<std::string, std::string>>{
                  {std::string(kBundleIdentifier) + "Helper", platform::kSMDomainSystemLaunchd}}));
    // The helper said every path it got was shredded: the library removes none of them itself.
    EXPECT_FALSE(out.flag);
    EXPECT_EQ(out.report.size(), 5u);
    const Entry unreadable{raw(Status::ShredFail), "attributes unavailable: Permission denied"};
    for (const auto& [path, entry] : out.report)
        EXPECT_EQ(entry, path == doc("unreadable") ? unreadable : ok()) << path;
    // The fake helper answers without touching the disk, so theirs-1 being there still proves that
    // the library did not remove it on the helper's word.
    EXPECT_TRUE(exists(doc("theirs-1")));
    EXPECT_TRUE(exists(doc("unreadable")));
    EXPECT_FALSE(exists(doc("mine")));
}

// The owner rule's cases through the shredder (the login is root, the process's account): each
// item shredded here, sent to the helper, or left with the reason.
TEST_F(ShreadServiceTest, TheOwnerRuleRoutesEachItem) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string own = doc("own"), theirs = doc("theirs"), unreadable = doc("unreadable");
    const std::string allowed = "/Library/Caches/com.example.tool/cache.db";
    const std::string outside = "/opt/example/state";
    const std::string guarded = "/System/Library/CoreServices/SystemVersion.plist";
    for (const auto& path : {own, theirs, unreadable, allowed, outside, guarded})
        writeFile(path, "x");
    foreign(theirs);
    fm_->failAttributes(unreadable);
    struct Case {
        std::string path;
        Entry expected;  // before the helper answers: Prepare for what it is sent
        // Whether the file is on disk after the run. For the helper's item this is true although
        // its entry says success, because the fake only answers.
        bool exists;
    } cases[] = {
        {own, ok(), false},
        {theirs, ok(), true},  // the helper's
        {allowed, ok(), false},
        {outside,
         {raw(Status::ShredFail), platform::belongsToTheSystemOrAnotherUserText("state")},
         true},
        {unreadable, {raw(Status::ShredFail), "attributes unavailable: Permission denied"}, true},
        {guarded,
         {raw(Status::ShredFail), platform::belongsToTheSystemText("SystemVersion.plist")},
         true},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    Outcome out = shred(paths);
    ASSERT_EQ(helper_->requests().size(), 1u);
    std::set<std::string> keys;
    const auto request = helper_->requests()[0];
    for (const auto& [key, value] : request.eventDict) keys.insert(key);
    // The system's files and the unreadable one are refused by the library itself. Had they been
    // put in the request, a helper with more rights would have been asked to destroy them.
    EXPECT_EQ(keys, std::set<std::string>{theirs});
    for (const auto& c : cases) {
        EXPECT_EQ(out.report[c.path], c.expected) << c.path;
        EXPECT_EQ(exists(c.path), c.exists) << c.path;
    }
}

TEST_F(ShreadServiceTest, ReallyForeignOwnerGoesToTheHelper) {
    TEMPROOT_REQUIRE_ROOT();
    // The injected file manager is taken out, so the owner set by chown below decides the route
    // and not a made-up one.
    tessaly::setFileManager(nullptr);
    writeFile(doc("nobody.txt"), "theirs");
    chown(doc("nobody.txt"), testsupport::kNobodyUID);
    Outcome out = shred({doc("nobody.txt")});
    ASSERT_EQ(helper_->requests().size(), 1u);
    EXPECT_TRUE(helper_->requests()[0].eventDict.contains(doc("nobody.txt")));
    EXPECT_EQ(out.report, (Report{{doc("nobody.txt"), ok()}}));
    EXPECT_EQ(read(doc("nobody.txt")), "theirs") << "the helper's to shred, not ours";
}

TEST_F(ShreadServiceTest, HelperReplyItemsAreMappedByPath) {
    const std::vector<std::string> names = {"done",    "shred-failed", "delete-failed",
                                            "other",   "silent",       "no-status",
                                            "no-path", "text-status",  "number-desc"};
    std::vector<std::string> paths;
    for (const auto& n : names) {
        writeFile(doc(n), n);
        foreign(doc(n));
        paths.push_back(doc(n));
    }
    PlistDict result;
    // The outer keys a to k mean nothing: items are matched by their Path value. Helper status 1
    // becomes Success and drops its description, 5 becomes ShredFail, and both 3 and 2 become
    // DeleteFail.
    result.set("a", item(doc("done"), PlistValue(1), PlistValue("ignored on success")));
    result.set("b", item(doc("shred-failed"), PlistValue(5), PlistValue("overwrite failed")));
    result.set("c", item(doc("delete-failed"), PlistValue(3)));
    result.set("d", item(doc("other"), PlistValue(2), PlistValue("over time")));
    // An item without a status, or without a path, changes no entry, so the path concerned stays
    // at Prepare as if the helper had been silent about it.
    result.set("e", item(doc("no-status"), std::nullopt, PlistValue("x")));
    result.set("f", item(std::nullopt, PlistValue(1)));
    // Types are checked, not converted. The text "1" is no status, so its path stays at Prepare,
    // while the number 7 is no description, so that item keeps its ShredFail with an empty text.
    result.set("g", item(doc("text-status"), PlistValue("1")));
    result.set("h", item(doc("number-desc"), PlistValue(5), PlistValue(7)));
    // Paths nobody asked about never reach the report.
    result.set("i", item(doc("never-asked"), PlistValue(1)));
    result.set("j", item("/etc/passwd", PlistValue(5), PlistValue("x")));
    result.set("k", PlistValue("not a dictionary"));
    helper_->setAnswer(false, result);

    Outcome out = shred(paths);
    const Entry prepare{raw(Status::Prepare), ""};
    EXPECT_FALSE(out.flag);
    EXPECT_EQ(out.report, (Report{
                              {doc("done"), ok()},
                              {doc("shred-failed"), {raw(Status::ShredFail), "overwrite failed"}},
                              {doc("delete-failed"), {raw(Status::DeleteFail), ""}},
                              {doc("other"), {raw(Status::DeleteFail), "over time"}},
                              {doc("silent"), prepare},
                              {doc("no-status"), prepare},
                              {doc("no-path"), prepare},
                              {doc("text-status"), prepare},
                              {doc("number-desc"), {raw(Status::ShredFail), ""}},
                          }));
}

TEST_F(ShreadServiceTest, AHelperReplyWithoutOkOrItemsLeavesEveryPathPrepared) {
    writeFile(doc("theirs"), "x");
    foreign(doc("theirs"));
    for (bool withEmptyResult : {false, true}) {
        SCOPED_TRACE(withEmptyResult ? "empty result" : "no result");
        helper_->setAnswer(false,
                           withEmptyResult ? std::optional<PlistDict>(PlistDict()) : std::nullopt);
        // The fake leaves the file in place, so both rounds shred the same path. With ok false and
        // nothing said about it, the path must not be reported as shredded, and its entry stays at
        // Prepare.
        Outcome out = shred({doc("theirs")});
        EXPECT_FALSE(out.flag);
        EXPECT_EQ(out.report, (Report{{doc("theirs"), {raw(Status::Prepare), ""}}}));
    }
}

TEST_F(ShreadServiceTest, NoHelperGivesPrivilegeFailWithTheReason) {
    writeFile(doc("theirs"), "x");
    writeFile(doc("mine"), "y");
    foreign(doc("theirs"));
    struct Case {
        const char* name;
        std::optional<std::string> identifier;
        std::optional<std::string> message;
        std::string expected;
        size_t asked;
    };
    // The asked column tells the cases apart: without a bundle identifier the client is not asked
    // at all, so its message cannot show up and the built-in text is reported instead.
    for (const Case& c : std::vector<Case>{
             {"installation refused", kBundleIdentifier, "Create authorization fail!",
              "Create authorization fail!", 1},
             {"no reason given", kBundleIdentifier, std::nullopt, ShreadService::noHelperText, 1},
             {"no bundle identifier", std::nullopt, "unused", ShreadService::noHelperText, 0},
         }) {
        SCOPED_TRACE(c.name);
        setBundleIdentifier(c.identifier);
        // A fresh client per round starts with an empty list of asked names, so the count checked
        // below belongs to this round alone.
        client_ = std::make_shared<FakePrivilegeHelper>();
        client_->refuse(c.message);
        tessaly::PrivilegeHelper::setShardForTesting(client_);
        // The round before shredded this file in-process, so it has to be written again. The
        // foreign one was never touched and is still there.
        writeFile(doc("mine"), "y");
        // A new service holds no proxy from an earlier round, so it has to go through the client.
        ShreadService service;
        Outcome out = shred(service, {doc("theirs"), doc("mine")});
        EXPECT_FALSE(out.flag);
        EXPECT_EQ(out.report, (Report{{doc("theirs"), {raw(Status::PrivilegeFail), c.expected}},
                                      {doc("mine"), ok()}}));
        EXPECT_EQ(client_->asked().size(), c.asked);
        EXPECT_EQ(service.privilegeHelper(), nullptr);
        EXPECT_TRUE(exists(doc("theirs")));
        EXPECT_FALSE(exists(doc("mine")));
    }
}

TEST_F(ShreadServiceTest, TheProxyIsKeptForLaterRunsAndDroppedWhenItsConnectionBreaks) {
    writeFile(doc("theirs"), "x");
    foreign(doc("theirs"));

    Outcome first = shred({doc("theirs")});
    EXPECT_EQ(first.report, (Report{{doc("theirs"), ok()}}));
    EXPECT_EQ(service_.privilegeHelper(), helper_);
    // The file can be shredded a second time because the fake helper left it there.
    shred({doc("theirs")});
    EXPECT_EQ(client_->asked().size(), 1u) << "the second run uses the stored proxy";
    EXPECT_EQ(helper_->requests().size(), 2u);

    // The message fails on the way: its reply block is dropped unanswered.
    helper_->setMode(FakeHelper::Mode::drop);
    Outcome broken = shred({doc("theirs")});
    EXPECT_FALSE(broken.flag);
    EXPECT_EQ(
        broken.report,
        (Report{{doc("theirs"), {raw(Status::PrivilegeFail), ShreadService::helperLostText}}}));
    // Dropping the dead proxy is what makes the next run ask again. If it were kept, later runs
    // would go on sending to a broken connection.
    EXPECT_EQ(service_.privilegeHelper(), nullptr);

    helper_->setMode(FakeHelper::Mode::answer);
    Outcome again = shred({doc("theirs")});
    EXPECT_EQ(again.report, (Report{{doc("theirs"), ok()}}));
    EXPECT_EQ(client_->asked().size(), 2u) << "a new proxy is asked for";
}

TEST_F(ShreadServiceTest, ABrokenConnectionKeepsAProxyAnotherRunStoredSince) {
    writeFile(doc("theirs"), "x");
    foreign(doc("theirs"));
    helper_->setMode(FakeHelper::Mode::hold);
    auto out = std::make_shared<Outcome>();
    service_.shred(urls({doc("theirs")}), [out](bool flag, const Report& report) {
        out->called = true;
        out->flag = flag;
        out->report = report;
    });
    // The order counts here. The run must already have sent its request through the old proxy
    // before the replacement is stored, or it would use the replacement and there would be no
    // broken run to observe.
    ASSERT_TRUE(helper_->waitForRequests(1));
    auto replacement = std::make_shared<FakeHelper>();
    service_.setPrivilegeHelper(replacement);
    helper_->breakHeld();
    ASSERT_TRUE(platform::test::pumpUntil([&] { return out->called; }, 30));
    EXPECT_EQ(
        out->report,
        (Report{{doc("theirs"), {raw(Status::PrivilegeFail), ShreadService::helperLostText}}}));
    // A run that lost its connection clears the stored proxy only while that is still the one it
    // used. Clearing without the comparison would throw away the working one stored in the
    // meantime.
    EXPECT_EQ(service_.privilegeHelper(), replacement);
}

TEST_F(ShreadServiceTest, AFolderIsReportedOnceAndGoneWhenEverythingBelowItWasShredded) {
    const std::string box = doc("box");
    writeFile(box + "/a.txt", "alpha");
    writeFile(box + "/.hidden", "hidden");
    writeFile(box + "/sub/b.txt", "beta");
    writeFile(box + "/sub/deeper/c.bin", std::string(3000, 'c'));
    // The tree mixes what a walk could miss: a hidden file, nested folders, the inside of an
    // application bundle, an empty folder and a link. One item left behind would keep the box from
    // being removed.
    writeFile(box + "/Tool.app/Contents/Info.plist", "<plist/>");
    mkdir(box + "/empty");
    writeFile(doc("keep.txt"), "keep");
    symlink(box + "/sub/link", doc("keep.txt"));
    OpenCounter counter;

    Outcome out = shred({box});
    EXPECT_TRUE(out.flag);
    // Items below the folder get no entries of their own; the caller sees only the path it named.
    EXPECT_EQ(out.report, (Report{{box, ok()}}));
    EXPECT_FALSE(exists(box));
    EXPECT_EQ(read(doc("keep.txt")), "keep") << "a link inside is removed, its target kept";
    EXPECT_EQ(counter.opens(box + "/sub/deeper/c.bin"), 4);
    EXPECT_EQ(counter.opens(box + "/sub"), 0) << "folders are not opened for overwriting";
}

TEST_F(ShreadServiceTest, AFolderWithAnItemThatFailedIsKeptWithWhatIsLeft) {
    const std::string box = doc("box");
    writeFile(box + "/mine.txt", "mine");
    writeFile(box + "/sub/theirs.txt", "theirs");
    foreign(box + "/sub/theirs.txt");
    makeFifo(box + "/pipe");
    PlistDict result;
    // The helper's 5 makes this item ShredFail, and the folder takes over that status without the
    // item's text. The pipe, which is not a regular file, fails as well and also has to stay.
    result.set("x", item(box + "/sub/theirs.txt", PlistValue(5), PlistValue("failed")));
    helper_->setAnswer(false, result);

    Outcome out = shred({box});
    EXPECT_FALSE(out.flag);
    EXPECT_EQ(out.report, (Report{{box, {raw(Status::ShredFail), ""}}}));
    EXPECT_EQ(read(box + "/sub/theirs.txt"), "theirs");
    EXPECT_TRUE(exists(box + "/pipe"));
    EXPECT_FALSE(exists(box + "/mine.txt")) << "what did succeed below it is gone";
}

// Something that comes into a folder while it is shredded was never overwritten: the folder
// must not be removed with it.
TEST_F(ShreadServiceTest, AFolderIsRemovedOnlyOnceEmpty) {
    const std::string box = doc("box");
    writeFile(box + "/a.txt", "alpha");
    writeFile(box + "/sub/b.txt", "beta");
    const std::string newcomer = host(box + "/sub/new.txt");
    platform::setOverwriteStepHook([&](OverwriteStep step, const std::string& path, std::int64_t) {
        // The open of a.txt is the signal that shredding has begun, and the newcomer is placed in
        // the other folder, sub. The hook fires at each of the four opens and simply writes the
        // same file again.
        if (step == OverwriteStep::open && path == box + "/a.txt") {
            std::ofstream(newcomer) << "never shredded";
        }
        return 0;
    });

    Outcome out = shred({box});
    platform::setOverwriteStepHook({});
    EXPECT_FALSE(out.flag);
    ASSERT_EQ(out.report.size(), 1u);
    EXPECT_EQ(out.report[box].first, raw(Status::DeleteFail));
    // The newcomer keeps sub from being removed, so the text names sub, the folder that could not
    // go, while the entry itself stands under the box that was asked for.
    EXPECT_NE(out.report[box].second.find(box + "/sub"), std::string::npos)
        << out.report[box].second;
    EXPECT_EQ(read(box + "/sub/new.txt"), "never shredded");
    EXPECT_FALSE(exists(box + "/a.txt"));
    EXPECT_FALSE(exists(box + "/sub/b.txt"));
}

// A file the folder's walk listed is overwritten only while it is that file: a link or a mount
// laid over its folder after the walk, just as the file is opened, puts another folder's file
// of the same name there, which is never written.
TEST_F(ShreadServiceTest, AListedFileIsOverwrittenOnlyWhileItIsTheOneListed) {
    WITH_PRIVATE_MOUNTS({
        for (bool mount : {false, true}) {
            SCOPED_TRACE(mount ? "a folder mounted over its folder" : "a link laid over its folder");
            const std::string box = doc(mount ? "mounted" : "linked"), sub = box + "/sub";
            const std::string elsewhere = doc(mount ? "elsewhere-m" : "elsewhere-l");
            writeFile(box + "/a.txt", "alpha");
            writeFile(sub + "/victim", "listed");
            writeFile(elsewhere + "/victim", "precious");
            bool laid = false;
            platform::setOverwriteStepHook(
                [&](OverwriteStep step, const std::string& path, std::int64_t) {
                    // The swap is made once, at the first open of victim. Without the laid flag a
                    // further open of the path would try the rename or the mount again.
                    if (step != OverwriteStep::open || path != sub + "/victim" || laid) return 0;
                    laid = true;
                    if (mount) {
                        EXPECT_TRUE(testsupport::bindMount(root(), elsewhere, sub));
                    } else {
                        // The listed folder is moved aside first because a link cannot be created
                        // under a name in use. The path sub/victim now leads to the file in
                        // elsewhere, whose content must survive.
                        EXPECT_EQ(::rename(host(sub).c_str(), host(sub + ".was").c_str()), 0);
                        symlink(sub, elsewhere);
                    }
                    return 0;
                });
            Outcome out = shred({box});
            platform::setOverwriteStepHook({});
            EXPECT_TRUE(laid);
            EXPECT_FALSE(out.flag);
            EXPECT_EQ(out.report[box].first, raw(Status::ShredFail));
            EXPECT_EQ(read(elsewhere + "/victim"), "precious");
        }
    });
}

// The folder named is walked and removed where it is, also when a folder above it is reached
// through a link (a Documents folder moved to another disk, say).
TEST_F(ShreadServiceTest, AFolderBelowALinkedFolderIsShreddedAndRemoved) {
    writeFile(doc("real/box/a.txt"), "alpha");
    writeFile(doc("real/box/sub/b.txt"), "beta");
    symlink(doc("linked"), doc("real"));
    // The link stands above the named folder and is not the item itself, so it is followed.
    // Compare the test where the link is the item named, which removes just the link.
    Outcome out = shred({doc("linked/box")});
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(out.report, (Report{{doc("linked/box"), ok()}}));
    EXPECT_FALSE(exists(doc("real/box")));
    EXPECT_TRUE(exists(doc("linked")));
}

TEST_F(ShreadServiceTest, ShredFolderCallsBackAtOnceWhenNoFolderYieldsAnything) {
    mkdir(doc("empty"));
    writeFile(doc("file.txt"), "f");
    // Given only to the folder half, a plain file yields nothing either, so it is left alone and
    // no entry is made for it.
    Outcome out = runHalf(Half::folders, {doc("empty"), doc("missing"), doc("file.txt")});
    EXPECT_TRUE(out.flag);
    EXPECT_TRUE(out.report.empty());
    EXPECT_TRUE(exists(doc("empty")));
    EXPECT_EQ(read(doc("file.txt")), "f");
}

// The joined flag is true only when both halves said true, whichever of them reports last.
TEST_F(ShreadServiceTest, TheJoinWaitsForBothHalves) {
    struct Case {
        const char* name;
        bool fileWaitsForHelper;  // else the folder does
        bool helperOk;
    };
    for (const Case& c : std::vector<Case>{
             {"file last, failed", true, false},
             {"file last, shredded", true, true},
             {"folder last, failed", false, false},
             {"folder last, shredded", false, true},
         }) {
        SCOPED_TRACE(c.name);
        const std::string file = doc("file.txt");
        const std::string box = doc("box");
        const std::string boxItem = box + "/item.txt";
        writeFile(file, "file");
        writeFile(boxItem, "item");
        // Clears the owners set in the round before, so just one of the two items goes to the
        // helper and the other half can finish in-process.
        fm_->clear();
        foreign(c.fileWaitsForHelper ? file : boxItem);
        const std::string waiting = c.fileWaitsForHelper ? file : boxItem;
        helper_->setMode(FakeHelper::Mode::hold);
        // The recorded requests pile up over the rounds, so the wait below is for one more than
        // there were before.
        const size_t before = helper_->requests().size();

        auto out = std::make_shared<Outcome>();
        service_.shred(urls({file, box}), [out](bool flag, const Report& report) {
            ++out->calls;
            out->called = true;
            out->flag = flag;
            out->report = report;
            out->onMainThread = platform::isMainThread();
        });
        ASSERT_TRUE(helper_->waitForRequests(before + 1));
        // The half that needs no helper finishes; the join still waits.
        const std::string inProcess = c.fileWaitsForHelper ? boxItem : file;
        ASSERT_TRUE(platform::test::pumpUntil([&] { return !exists(inProcess); }, 30));
        // A join that fired too early may have its callback still queued on the main loop. Pumping
        // here lets it run, so the check below would catch it.
        platform::test::pumpPending();
        EXPECT_FALSE(out->called);

        PlistDict result;
        result.set("x", item(waiting, PlistValue(5), PlistValue("no")));
        // This has to come before the release: when the folder's item is the one waiting, the box
        // can be removed only once that item is gone.
        if (c.helperOk) root().remove(waiting);  // what the helper does when it succeeds
        // The result says status 5 in each round. With ok true the expected status is still
        // Success, so the helper's overall yes outweighs its items; with ok false the 5 gives
        // ShredFail.
        helper_->release(c.helperOk, result);
        ASSERT_TRUE(platform::test::pumpUntil([&] { return out->called; }, 30));
        platform::test::pumpPending();
        EXPECT_EQ(out->calls, 1);
        EXPECT_TRUE(out->onMainThread);
        EXPECT_EQ(out->flag, c.helperOk);
        ASSERT_EQ(out->report.size(), 2u);
        EXPECT_EQ(out->report[c.fileWaitsForHelper ? box : file], ok());
        EXPECT_EQ(out->report[c.fileWaitsForHelper ? file : box].first,
                  raw(c.helperOk ? Status::Success : Status::ShredFail));
        // What a failed round left behind goes now, so the next one starts from files it wrote
        // itself.
        if (exists(box)) root().remove(box);
        if (exists(file)) root().remove(file);
    }
}

// A path named in another case stands for the item the volume finds under it: that one item is
// overwritten and then removed, never overwritten and left.
TEST_F(ShreadServiceTest, ANameInAnotherCaseShredsAndRemovesTheItemItNames) {
    writeFile(doc("Report.txt"), "secret");
    Outcome out = shred({doc("report.txt")});
    EXPECT_TRUE(out.flag);
    // The entry is keyed by the name on the volume, Report.txt, and not by the spelling asked for.
    // A caller that looks up its own spelling will not find it.
    EXPECT_EQ(out.report, (Report{{doc("Report.txt"), ok()}}));
    EXPECT_FALSE(exists(doc("Report.txt")));
}

}  // namespace
}  // namespace shredtest
