// The uninstaller's reference lists and its application scan over small trees: which paths
// become records, how copies are grouped, the fallback walk, stops, refusals and the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/System/UserIdentity.h"
#include "tests/Tessaly/Scan/Uninstall/UninstallFixture.h"

namespace uninstalltest {
namespace {

using Listed = std::map<std::string, std::vector<std::string>>;
using Lines = std::vector<std::string>;

class UninstallListsTest : public UninstallFixture {};

// The list is checked by size and by a few members. Lookup is by exact spelling, so
// com.apple.safari is not found although com.apple.Safari is. Xcode's identifier is absent, and
// the scan test for Apple's applications further down depends on that: it expects Xcode.app to be
// listed.
TEST_F(UninstallListsTest, FixedListsHoldTheirEntriesInOrder) {
    const auto& apple = UninstallScanService::appleApp();
    EXPECT_EQ(apple.size(), 53u);
    EXPECT_EQ(apple.count("com.apple.Safari"), 1u);
    EXPECT_EQ(apple.count("com.apple.safari"), 0u);
    EXPECT_EQ(apple.count("com.apple.dt.Xcode"), 0u);

    // Compared as a vector, so a changed order fails as well as a changed entry.
    EXPECT_EQ(UninstallScanService::getSpecialApp(),
              (Lines{"com.vmware", "com.adobe", "com.parallels.desktop.console",
                     "com.google.Chrome", "com.apple.Safari"}));

    // Computed only: the user has no "Saved Application State" or "Cache" folder.
    const std::string u = home() + "/Library/";
    // The order counts here too: six folders of the whole system, then ten below the user's
    // Library, then /Users/Shared. The paths are built from home(), so the test follows whatever
    // home folder the fixture gives it.
    EXPECT_EQ(
        UninstallScanService::getApplicationRegularFolder(),
        (Lines{"/Library/Preferences", "/Library/PreferencePanes", "/Library/LaunchAgents",
               "/Library/LaunchDaemons", "/Library/PrivilegedHelperTools", "/Library/StartupItems",
               u + "Preferences", u + "PreferencePanes", u + "LaunchAgents",
               u + "Saved Application State", u + "Containers", u + "WebKit", u + "Cache",
               u + "Cookies", u + "Logs", u + "Application Support", "/Users/Shared"}));
}

// The list is read from disk at each call: the first call finds no folder and returns nothing, the
// second sees what was created in between.
TEST_F(UninstallListsTest, BlackListWalksSystemApplicationsWithoutEnteringPackages) {
    EXPECT_TRUE(UninstallScanService::getBlackList().empty());  // no /System/Applications
    app("/System/Applications/Calculator.app", "com.apple.calculator");
    app("/System/Applications/Utilities/Terminal.app", "com.apple.Terminal");
    writeFile("/System/Applications/.hidden", "x");
    Lines paths;
    for (const auto& url : UninstallScanService::getBlackList()) paths.push_back(url.path());
    // A plain folder is both listed and entered, so Utilities stands before its own Terminal.app.
    // A package is listed but not entered: Calculator.app has a Contents folder on disk, yet no
    // path below it appears. Hidden files count as entries.
    EXPECT_EQ(paths, (Lines{"/System/Applications/.hidden", "/System/Applications/Calculator.app",
                            "/System/Applications/Utilities",
                            "/System/Applications/Utilities/Terminal.app"}));
}

TEST_F(UninstallListsTest, AssignedListsReplaceTheBuiltOnesForLaterReaders) {
    // The assigned lists are static and outlive this test, so the current value is kept here and
    // put back at the end of the block. Without that, later tests in the same process would read
    // com.example as the special applications.
    const Lines before = UninstallScanService::specialApp();
    EXPECT_EQ(before, UninstallScanService::getSpecialApp());
    EXPECT_EQ(UninstallScanService::regularFolderList(), UninstallScanService::regularFolderList());
    UninstallScanService::setSpecialApp({"com.example"});
    EXPECT_EQ(UninstallScanService::specialApp(), Lines{"com.example"});
    UninstallScanService::setSpecialApp(before);

    // Saved and put back for the same reason; the folder list holds strings and can be compared
    // whole.
    const auto folders = UninstallScanService::regularFolderList();
    UninstallScanService::setRegularFolderList({"/tmp/x"});
    EXPECT_EQ(UninstallScanService::regularFolderList(), Lines{"/tmp/x"});
    UninstallScanService::setRegularFolderList(folders);

    // The list of system applications holds URLs, so the test checks the number of entries after
    // the assignment and then restores the saved value.
    const auto black = UninstallScanService::blackList();
    UninstallScanService::setBlackList({URL::fileURLWithPath("/System/Applications/X.app")});
    ASSERT_EQ(UninstallScanService::blackList().size(), 1u);
    UninstallScanService::setBlackList(black);
}

class UninstallScanTest : public UninstallFixture {};

// Every kind of candidate path in one scan, with "/Volumes/Macintosh HD" as the boot volume.
TEST_F(UninstallScanTest, CandidatePathsAreAcceptedRefusedOrRewritten) {
    // Foo.app exists twice with one identifier and should end as one leader with one copy.
    // Agent.app, inside Foo's own package, should not become a record even though it has an
    // identifier and the query reports it.
    app("/Applications/Foo.app", "com.example.foo");
    app("/Users/alice/Applications/Foo.app", "com.example.foo");
    app("/Applications/Foo.app/Contents/Library/LoginItems/Agent.app", "com.example.agent");
    app("/Users/alice/old.apps/Bar.app", "com.example.bar");
    app("/Users/Shared/Parallels/Win.app", "com.example.win");
    app("/Users/alice/Applications (Parallels)/Word.app", "com.example.word");
    app("/System/Applications/Calc.app", "com.example.calc");
    app("/Library/Lib.app", "com.example.lib");
    app("/opt/Opt.app", "com.example.opt");
    app("/Applications/X.app", "com.example.x");
    // X.app exists both with and without the boot volume's prefix. The reported long path is cut
    // to /Applications/X.app, so it falls together with the entry there and does not show up as a
    // copy.
    app("/Volumes/Macintosh HD/Applications/X.app", "com.example.x");
    // Y.app exists without the volume prefix only, while the query reports it with the prefix. It
    // can be listed only if the prefix is cut before the bundle is read.
    app("/Users/alice/Applications/Y.app", "com.example.y");
    // The volume name "Macintosh HD - Data" begins with the boot volume's name. W.app must stay
    // out, which shows that the prefix has to match the whole path component and not merely its
    // first characters.
    app("/Volumes/Macintosh HD - Data/Applications/W.app", "com.example.w");
    app("/Volumes/Other/Applications/Z.app", "com.example.z");
    // Not named by the query, but the scan also looks into /Applications by itself, so bundles
    // without an identifier have to be dropped there as well. The same goes for the plain folder
    // and the hidden name created next.
    app("/Applications/NoId.app", "");
    mkdir("/Applications/Utilities");
    mkdir("/Applications/.hidden.app");
    // Besides the odd locations, the output holds a repeated path, an empty line and a bundle that
    // does not exist. The repeat must not give Foo.app a second copy, and Gone.app must vanish
    // without an error.
    mdfindPrints({
        "/Applications/Foo.app",
        "/Users/alice/Applications/Foo.app",
        "/Users/alice/Applications/Foo.app",  // reported twice
        "",
        "/Applications/Foo.app/Contents/Library/LoginItems/Agent.app",
        "/Users/alice/old.apps/Bar.app",
        "/Users/Shared/Parallels/Win.app",
        "/Users/alice/Applications (Parallels)/Word.app",
        "/System/Applications/Calc.app",
        "/Library/Lib.app",
        "/opt/Opt.app",
        "/Volumes/Macintosh HD/Applications/X.app",
        "/Volumes/Macintosh HD/Users/alice/Applications/Y.app",
        "/Volumes/Macintosh HD - Data/Applications/W.app",
        "/Volumes/Other/Applications/Z.app",
        "/Applications/Gone.app",
    });
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    // Of the reported paths, two stay as leaders and one as a copy; Foo.app in /Applications leads
    // because it sorts before the one under /Users. Everything else is dropped silently, as the
    // exact comparison of the log below confirms.
    EXPECT_EQ(listed(), (Listed{{"/Applications/Foo.app", {"/Users/alice/Applications/Foo.app"}},
                                {"/Applications/X.app", {}},
                                {"/Users/alice/Applications/Y.app", {}}}));
    // No refusal is logged.
    EXPECT_EQ(scanLog(), (Lines{"UninstallScanService Start", "UninstallScanService Start 1",
                                "UninstallScanService Start 2", "UninstallScanService Start 3",
                                "UninstallScanService Start 4", "UninstallScanService Finish"}));
}

// Copies are recognised by their shared bundle identifier. The leader is the path that sorts
// first: "/Applications/Foo.app" comes before "/Users/alice/Applications/Foo.app".
TEST_F(UninstallScanTest, CopiesGroupUnderTheOneThatSortsFirst) {
    app("/Applications/Foo.app", "com.example.foo", "Foo Editor", 1000);
    app("/Users/alice/Applications/Foo.app", "com.example.foo", "Foo Editor", 1000);
    app("/Users/alice/Applications/Bar.app", "com.example.bar");
    // The leader is left out of the query output on purpose: it enters the list because the scan
    // adds what lies in /Applications, while applications in the home folder are known through the
    // query alone.
    mdfindPrints({"/Users/alice/Applications/Foo.app", "/Users/alice/Applications/Bar.app"});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    ASSERT_EQ(listed(), (Listed{{"/Applications/Foo.app", {"/Users/alice/Applications/Foo.app"}},
                                {"/Users/alice/Applications/Bar.app", {}}}));
    auto foo = leaderAt("/Applications/Foo.app");
    auto copy = foo->childrenCateogry->at(0);
    auto bar = leaderAt("/Users/alice/Applications/Bar.app");
    // The title is the name given to the bundle. Bar.app was created without one, and its title
    // equals the file name without ".app".
    EXPECT_EQ(foo->title, "Foo Editor");
    EXPECT_EQ(bar->title, "Bar");
    for (const auto& rec : {foo, copy, bar}) {
        // A scan fills in identity, not measurements: size is still 0 when it ends. The leader's
        // urls holds just its own path, since its copies are separate records in childrenCateogry
        // and not further URLs.
        EXPECT_EQ(rec->state, 0);
        EXPECT_EQ(rec->size, 0);
        EXPECT_EQ(rec->kind, tessaly::rawValue(tessaly::CategoryInfomationKind::App));
        EXPECT_EQ(rec->description, "Application");
        EXPECT_TRUE(rec->needRemoveCategory);
        EXPECT_TRUE(rec->childrens.empty());
        EXPECT_FALSE(rec->attachInfomation.has_value());
        // Holds for the copy too: it does not point back to its leader, so the grouping can be
        // followed downwards only.
        EXPECT_EQ(rec->parentCategory(), nullptr);
        EXPECT_EQ(rec->featureInfo(), feature_);
        EXPECT_EQ(rec->urls.size(), 1u);
    }
    EXPECT_EQ(foo->levelInt, 1);
    EXPECT_EQ(copy->levelInt, 2);
    // The list of copies is an optional that stays unset when there are none, so readers must test
    // it before they use it; an empty list is not what they get.
    EXPECT_FALSE(copy->childrenCateogry.has_value());
    EXPECT_FALSE(bar->childrenCateogry.has_value());
    // A leader takes the count of the first category's entries, a copy the category count.
    EXPECT_EQ(foo->finderID(), 0);
    EXPECT_EQ(copy->finderID(), 3);
    // Half is reported once on this path and the end once. The fallback walk reports half twice,
    // so the sequence also tells which path the scan took.
    EXPECT_EQ(r.percent(), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(r.events(), Lines{"done 0"});
    EXPECT_TRUE(r.progress().empty());
    EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::end));
}

// Both paths to the list leave out the system's own applications and set-up teasers.
TEST_F(UninstallScanTest, AppleAndTeaserApplicationsAreNotListedOnEitherPath) {
    app("/Applications/Safari.app", "com.apple.Safari");
    app("/Applications/Xcode.app", "com.apple.dt.Xcode");
    app("/Applications/Teaser.app", "com.setapp.teaser.writer");
    app("/Applications/Utilities/Tool.app", "com.example.tool");
    const Listed expected = {{"/Applications/Xcode.app", {}},
                             {"/Applications/Utilities/Tool.app", {}}};
    // The order of the rounds matters: the second one deletes the query tool, which leaves the
    // walk as the way to find applications. Both rounds scan the same tree and must give the same
    // list.
    for (bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "query" : "walk");
        // Naming Tool.app is enough, because the other three lie directly in /Applications, which
        // the scan reads besides the query. Safari is dropped as a member of appleApp(), Teaser by
        // its identifier, and Xcode stays.
        if (spotlight)
            mdfindPrints({"/Applications/Utilities/Tool.app"});
        else
            root().remove("/usr/bin/mdfind");
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
        EXPECT_EQ(listed(), expected);
        EXPECT_EQ(r.doneCalls(), 1);
    }
}

// The query's answer is given up as a whole when it is empty, blank or undecodable, and
// /Applications is walked in its place. The tree holds one bundle for each rule of that walk:
// packages are not entered, hidden names are passed over, and a missing identifier drops the
// entry.
TEST_F(UninstallScanTest, AnEmptyInvalidOrMissingQueryFallsBackToTheWalk) {
    app("/Applications/Foo.app", "com.example.foo");
    app("/Users/alice/Applications/Foo.app", "com.example.foo");  // not walked
    app("/Applications/Utilities/Tool.app", "com.example.tool");
    app("/Applications/Foo.app/Contents/Helpers/Helper.app", "com.example.helper");
    app("/Applications/.Hidden.app", "com.example.hidden");
    app("/Applications/NoId.app", "");
    mkdir("/Applications/Folder.application");  // "app" in the extension, no bundle identifier
    // The byte written as octal 377 can never occur in UTF-8, so the third script prints something
    // that looks like a path but cannot be decoded.
    const struct {
        const char* name;
        const char* script;  // nullptr: no tool at all
    } cases[] = {
        {"empty", "exit 0\n"},
        {"blank lines", "printf '\\n\\n'\n"},
        {"not UTF-8", "printf '/Applications/Foo.app\\377\\n'\n"},
        {"missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script)
            writeTool("/usr/bin/mdfind", c.script);
        else
            root().remove("/usr/bin/mdfind");
        // A new recorder for each case keeps the events apart. The list itself is shared between
        // the rounds, so the unchanged expectation also proves that a scan clears what the
        // previous one left.
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
        // Walk order, no grouping: the copy in the home folder is not seen.
        Lines paths;
        for (const auto& rec : *all()->childrenCateogry) {
            paths.push_back(rec->urls.at(0).path());
            EXPECT_EQ(rec->levelInt, 1);
            // Records of the walk carry 3 although they are at level 1; a leader found through the
            // query has 0 instead.
            EXPECT_EQ(rec->finderID(), 3);
            EXPECT_FALSE(rec->childrenCateogry.has_value());
        }
        EXPECT_EQ(paths, (Lines{"/Applications/Foo.app", "/Applications/Utilities/Tool.app"}));
        EXPECT_EQ(r.events(), Lines{"done 0"});
        // Half appears a second time when the scan turns to the walk, so a percentage may repeat
        // but does not go back.
        EXPECT_EQ(r.percent(), (std::vector<float>{0.5f, 0.5f, 1.0f}));
        EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::end));
    }
    // The log runs on over the four cases: 4 times 5 lines makes 20. "Code = 1" stands where a
    // scan through the query would log its third and fourth start lines.
    auto log = scanLog();
    const Lines one = {"UninstallScanService Start", "UninstallScanService Start 1",
                       "UninstallScanService Start 2", "UninstallScanService Code = 1",
                       "UninstallScanService Finish"};
    // Must be an assertion that ends the test: with fewer than five lines, the range taken next
    // would run past the end of the log.
    ASSERT_EQ(log.size(), one.size() * 4);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 5), one);
}

// One bundle is one record however the query spells it ("." components, doubled or trailing
// slashes, a folder reached through a link); a path that goes up a folder is not taken.
TEST_F(UninstallScanTest, OneBundleSpelledSeveralWaysIsListedOnce) {
    app("/Applications/Foo.app", "com.example.foo");
    // Opt.app exists and has an identifier, so its absence from the result comes from the path
    // used to report it and not from a missing or unusable bundle.
    app("/opt/Opt.app", "com.example.opt");
    symlink("/Users/alice/Linked", "/Applications");
    // The first three spellings all resolve to /Applications/Foo.app. Spellings compared as they
    // stand would have given Foo.app copies of itself, which the empty list of copies in the
    // expectation rules out.
    mdfindPrints({"/Applications/./Foo.app", "/Applications//Foo.app/", "/Users/alice/Linked/Foo.app",
                  "/Applications/../opt/Opt.app"});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    EXPECT_EQ(listed(), (Listed{{"/Applications/Foo.app", {}}}));
}

// The walk that stands in for the query enters no link: not /Applications itself (a link to
// "/" would walk the disk), not a folder below it.
TEST_F(UninstallScanTest, TheWalkFollowsNoLinkAtOrBelowApplications) {
    app("/Elsewhere/Outside.app", "com.example.outside");
    app("/Other/Below.app", "com.example.below");
    // Without the tool the scan has to walk. The bundles outside are complete and have
    // identifiers, so they would be listed if a link were followed.
    root().remove("/usr/bin/mdfind");
    mkdir("/Applications");
    symlink("/Applications/Linked", "/Other");
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    EXPECT_TRUE(all()->childrenCateogry->empty());

    // The real folder has to go first so that a link can take its name; now the starting point of
    // the walk is itself the link.
    root().remove("/Applications");
    symlink("/Applications", "/Elsewhere");
    scantest::ThreadedRecorder again(mainThread_);
    scanToEnd(again);
    EXPECT_TRUE(all()->childrenCateogry->empty());
}

// An application whose Info.plist is refused (a list of shared references, a huge file) is
// not listed, and the log says so.
TEST_F(UninstallScanTest, AnApplicationWhoseInfoPlistIsRefusedIsLogged) {
    // A well-formed neighbour shows that one refused property list does not end the scan for the
    // others.
    app("/Applications/Foo.app", "com.example.foo");
    platform::PlistDict top;
    // The identifier is an ordinary one, so what keeps Bomb.app out is the shape of its property
    // list and not a missing key.
    top.set("CFBundleIdentifier", "com.example.bomb");
    writeFile("/Applications/Bomb.app/Contents/Info.plist", testsupport::sharedReferencePlist(top));
    mdfindPrints({"/Applications/Foo.app"});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    EXPECT_EQ(listed(), (Listed{{"/Applications/Foo.app", {}}}));
    const auto log = scanLog();
    // Exactly one line is wanted, so the refusal may be neither silent nor repeated. The start of
    // the line and the reason are matched apart, which leaves the rest of the text in the
    // parentheses free.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                // rfind with position 0 can match only at the very start, which
                                // makes it a test for a prefix without searching the whole line.
                                return l.rfind("UninstallScanService Info.plist refused: "
                                               "/Applications/Bomb.app (",
                                               0) == 0 &&
                                       l.find("too many values") != std::string::npos;
                            }),
              1);
}

TEST_F(UninstallScanTest, AStopWhileTheQueryPrintsEndsOnceWithAnEmptyList) {
    // The tool never ends by itself, so the scan can finish only if the stop reaches it while it
    // is still reading.
    mdfindPrintsForever();
    app("/Applications/Slow.app", "com.example.slow");
    // A null entry stands in for leftovers of an earlier scan. If the stopped scan did not clear
    // the list, the final check would find it.
    all()->childrenCateogry->push_back(nullptr);  // emptied by the scan
    scantest::ThreadedRecorder r(mainThread_);
    scan(r);
    SuperScanService::stopScan(feature_);
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    // Runs what is still queued after the first end, so that a second "done" would show up in the
    // events compared next.
    drain();
    EXPECT_EQ(r.events(), Lines{"done 0"});
    // A stopped scan ends in the state end, not suspend, and logs its own closing line instead of
    // "Finish".
    EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::end));
    EXPECT_TRUE(all()->childrenCateogry->empty());
    EXPECT_EQ(scanLog(),
              (Lines{"UninstallScanService Start", "UninstallScanService Start 1",
                     "UninstallScanService Start 2", "UninstallScanService Suspend Finish-1"}));
}

TEST_F(UninstallScanTest, ASecondCallWhileScanningIsRefusedAndALeftSuspendIsNot) {
    mdfindPrintsForever();
    app("/Applications/Slow.app", "com.example.slow");
    // Two recorders, because each call has its own callbacks: the refused call must stay silent
    // instead of sharing the first one's results.
    scantest::ThreadedRecorder first(mainThread_), second(mainThread_);
    scan(first);
    scan(second);
    // Waits until the first scan has really begun before stopping it; otherwise the stop could
    // arrive before there was any work to interrupt.
    ASSERT_TRUE(pumpUntil([&] {
        auto log = scanLog();
        return std::count(log.begin(), log.end(), "UninstallScanService Start 1") == 1;
    }));
    SuperScanService::stopScan(feature_);
    ASSERT_TRUE(pumpUntil([&] { return first.doneCalls() > 0; }));
    drain();
    // A refused caller hears nothing at all, neither an end nor a percentage, and must not wait
    // for one. The refusal leaves its trace in the log line "Scanning".
    EXPECT_EQ(second.events(), Lines{});
    EXPECT_TRUE(second.percent().empty());
    auto log = scanLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "UninstallScanService Scanning"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "UninstallScanService Start"), 1);

    // An entry left at suspend does not block the next scan.
    SuperScanService::setScanStatus(kFeatureID, State::suspend);
    // Replaces the endless tool; with it still in place the third scan would not come to an end.
    mdfindPrints({"/Applications/Slow.app"});
    scantest::ThreadedRecorder third(mainThread_);
    scanToEnd(third);
    EXPECT_EQ(listed(), (Listed{{"/Applications/Slow.app", {}}}));
}

// A runner that refuses the bookkeeping as stopped: the scan never reports its end.
TEST_F(UninstallScanTest, AStoppedDispatchRunnerKeepsTheScanFromEnding) {
    app("/Applications/Foo.app", "com.example.foo");
    mdfindPrints({"/Applications/Foo.app"});
    // Stopped before the scan starts, so the query still runs but the step handed to this runner
    // is refused.
    dispatch_->stop();
    scantest::ThreadedRecorder r(mainThread_);
    scan(r);
    // No end will be reported, so the log is what the test can wait on. The check for an empty log
    // comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(pumpUntil([&] {
        auto log = scanLog();
        return !log.empty() && log.back() == "UninstallScanService Start 3";
    }));
    // Gives a late report the chance to arrive before the test claims that there was none.
    drain();
    EXPECT_EQ(r.doneCalls(), 0);
    EXPECT_TRUE(all()->childrenCateogry->empty());
    EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::start));
}

TEST_F(UninstallScanTest, AFeatureWithoutCategoriesEndsAtOnce) {
    feature_->categoryInfo.clear();
    scantest::ThreadedRecorder r(mainThread_);
    scan(r);
    // Read straight after the call with no pumping in between, so the end has to be reported
    // before scan() returns.
    EXPECT_EQ(r.events(), Lines{"done 0"});
    EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::end));
}

TEST_F(UninstallScanTest, SuspendFinishSetsTheEntryToEnd) {
    // Starts from another state, so that reaching end is the work of suspendFinish and not what
    // was there before.
    SuperScanService::setScanStatus(kFeatureID, State::start);
    UninstallScanService::suspendFinish(feature_);
    EXPECT_EQ(SuperScanService::scanStatus(kFeatureID), SuperScanService::rawValue(State::end));
}

}  // namespace
}  // namespace uninstalltest
