/*
 * Checks how the services printed by launchctl are parsed, tied to installed applications, listed
 * as entries and switched on or off. The printed text becomes a table of labels and states, then
 * labels grouped by application, then child entries of a category, whose text "Start" or "Close"
 * decides what a switch does. The fixture puts fake tools into a temporary root, and a test has to
 * set up its bundles, table and workspace before it lists or switches. Results can arrive on
 * another thread, so they are collected through a Signal and read under its lock. The last two
 * tests change file owners and therefore need root.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Platform/Foundation/SearchPaths.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/LoginItemsAndLauchAgentsService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/LogService.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/RecordingWorkspace.h"
#include "tests/support/Signal.h"

namespace tessaly {

// Reaches the parser, which the association run uses privately.
class LoginItemsTestAccess {
  public:
    // Private access by friendship depends on the class's namespace and name, so this helper has
    // to stay in tessaly and outside the unnamed namespace below.
    static LoginItemsAndLauchAgentsService::LaunchStates parse(const std::string& text) {
        return LoginItemsAndLauchAgentsService::parseDisableServiceInfo(text);
    }
};

}  // namespace tessaly

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::LoginItemsAndLauchAgentsService;
using tessaly::OptimizationService;
using tessaly::URL;
using Status = LoginItemsAndLauchAgentsService::LoginItemDisableStatus;
using Labels = std::map<std::string, std::string>;
using Calls = std::vector<std::vector<std::string>>;

// The values say whether a service is disabled, which turns the meaning round: "a.b.c" => false
// reads as "Start" and "a.b.d" => true as "Close". The label with a blank and the second block
// check that neither upsets the reading of the first.
const std::string kReviewTable =
    "disabled services = {\n"
    "\t\"a.b.c\" => false\n"
    "\t\"a.b.d\" => true\n"
    "\t\"a b\" => true\n"
    "}\n"
    "login item associations = {\n"
    "\t\"x.y.helper\" => x.y.app\n"
    "}\n";

// The number that forms launchctl's user domain: for user 501 the tests expect the target
// "user/501".
std::string uid() {
    return std::to_string(platform::currentUID());
}

TEST(LoginItemDisableStatusTest, OnlyOneAndTwoAreStatuses) {
    EXPECT_EQ(LoginItemsAndLauchAgentsService::LoginItemDisableStatusFromRawValue(1),
              Status::disabledServices);
    EXPECT_EQ(LoginItemsAndLauchAgentsService::LoginItemDisableStatusFromRawValue(2),
              Status::associations);
    // The conversion returns an empty optional for other numbers, here the values on both sides of
    // the valid range and a negative one.
    for (Int raw : {0, 3, -1})
        EXPECT_FALSE(LoginItemsAndLauchAgentsService::LoginItemDisableStatusFromRawValue(raw));
}

// A root with fake launchctl and mdfind and the recording workspace.
class LoginItemsTest : public testsupport::TempRootTest {
  protected:
    // The base class goes first, because the fake launchctl is installed into the root it creates.
    // The shared log is pointed at this test's own file so that its lines can be counted, and the
    // old path is kept for TearDown.
    void SetUp() override {
        TempRootTest::SetUp();
        launchctl_ = std::make_unique<testsupport::LaunchctlFake>(root());
        log_ = std::make_unique<tessaly::LogService>();
        savedLogPath_ = tessaly::LogService::shard().logPath();
        tessaly::LogService::shard().setLogPath(log_->logPath());
    }
    // Undoes the set-up roughly backwards: the shared log gets its path back, then the workspace
    // and the fake tool go, and the root they live in is removed last.
    void TearDown() override {
        tessaly::LogService::shard().setLogPath(savedLogPath_);
        scope_.reset();
        launchctl_.reset();
        TempRootTest::TearDown();
    }

    // The identifiers are those of the running applications; an empty optional stands for one that
    // has none. The old scope is dropped first because a plain assignment would build the new
    // scope before destroying the old one, so the old one's clean-up would run after the new one's
    // set-up.
    void useWorkspace(std::vector<std::optional<std::string>> identifiers) {
        scope_.reset();
        workspace_ = std::make_shared<testsupport::RecordingWorkspace>(std::move(identifiers));
        scope_ = std::make_unique<testsupport::WorkspaceScope>(workspace_);
    }

    // Bundles x.y at A.app and x.y.app at B.app, an Apple one, one of a single component, and
    // an mdfind listing them with a missing path and an empty last line.
    void installApplications() {
        testsupport::makeApp(root(), "/Applications/A.app", "x.y", "", 10);
        testsupport::makeApp(root(), "/Applications/B.app", "x.y.app", "", 10);
        testsupport::makeApp(root(), "/Applications/Safari.app", "com.apple.Safari", "", 10);
        testsupport::makeApp(root(), "/Applications/Solo.app", "solo", "", 10);
        testsupport::makeApp(root(), "/Applications/P.app", "p.q.app", "", 10);
        // The fake answers only to the exact query expected of the caller and fails on other
        // arguments, so a changed query shows up as a missing list. B.app is printed before A.app,
        // so results cannot rely on sorted input.
        writeTool("/usr/bin/mdfind",
                  "[ \"$#\" = 1 ] && [ \"$1\" = kMDItemContentType=com.apple.application-bundle ]"
                  " || exit 1\n"
                  "printf '%s\\n' /Applications/B.app /Applications/A.app /Applications/Safari.app"
                  " /Applications/Solo.app /Applications/P.app /Applications/Gone.app ''\n");
        // A vendor is the first two components of an identifier. com.appletree.agent begins with
        // the letters of com.apple, yet its vendor is com.appletree, which has no bundle here;
        // q.r.agent has none either. p.q.other shares its vendor with P.app but does not contain
        // p.q.app.
        launchctl_->setTable(
            "disabled services = {\n"
            "\t\"x.y.app.agent\" => false\n"
            "\t\"x.y.agent\" => true\n"
            "\t\"p.q.other\" => true\n"
            "\t\"com.apple.x\" => false\n"
            "\t\"com.appletree.agent\" => false\n"
            "\t\"solo\" => false\n"
            "\t\"q.r.agent\" => false\n"
            "\t\"com.apple.Safari.agent\" => false\n"
            "}\n"
            "login item associations = {\n"
            "\t\"x.y.other\" => x.y\n"
            "}\n");
    }

    // Lists into the category and waits for finishFunc.
    std::thread::id list(const std::shared_ptr<CategoryInformation>& category) {
        testsupport::Signal signal;
        std::thread::id thread;
        int calls = 0;
        // The callback writes to locals of this function, so it must have run before the function
        // returns; that is the reason for the wait below.
        OptimizationService::shard()->scanLoginItem(category, [&] {
            signal.update([&] {
                ++calls;
                thread = std::this_thread::get_id();
            });
        });
        EXPECT_TRUE(signal.waitFor([&] { return calls > 0; }));
        std::lock_guard<std::mutex> lock(signal.mutex());
        // Returning the callback's thread lets a caller check that the listing did not finish on
        // its own thread.
        EXPECT_EQ(calls, 1);
        return thread;
    }

    // The finderID given here is what the listed application entries should later carry as
    // parentFinderID.
    static std::shared_ptr<CategoryInformation> loginCategory(Int finderID) {
        return std::make_shared<CategoryInformation>(
            0, finderID, "Login Item", platform::Image(), 0, "", 0, std::vector<URL>{},
            std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    }

    // A label entry under an application entry at `app` (made as x.y's when missing).
    std::shared_ptr<FileInformation> labelEntry(const std::string& label, std::any text,
                                                const std::string& app = "/Applications/A.app") {
        // A bundle that is already there is left alone, so a test can prepare one with another
        // identifier, or with none, before it asks for an entry.
        if (!exists(app)) testsupport::makeApp(root(), app, "x.y", "", 10);
        // app_ is what keeps the application entry alive. The label's link to its parent does not,
        // so resetting app_ or calling labelEntry again leaves the earlier label without a parent.
        // Some tests make orphans this way, and the others must switch an entry before they build
        // the next.
        app_ = std::make_shared<FileInformation>(
            0, 0, 0, URL::fileURLWithPath(app).lastPathComponent(), platform::Image(), 0,
            platform::Date(), URL::fileURLWithPath(app), "", false, true, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 4, 0, nullptr);
        auto entry = std::make_shared<FileInformation>(
            0, 0, 0, label, platform::Image(), 0, platform::Date(), URL::emptyPath(), "", false,
            true, std::move(text), std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 4, 0,
            app_);
        app_->childrens.push_back(entry);
        return entry;
    }

    // What a test can learn from one switch: how often it finished, on which thread, and whether
    // that happened inside the call.
    struct Switched {
        int finishes = 0;
        bool finishedBeforeReturn = false;
        std::thread::id thread;
    };
    // Switches and waits for the first finish; a second one would show in `finishes` after
    // everything the call queued has run.
    Switched update(const std::shared_ptr<FileInformation>& entry) {
        testsupport::Signal signal;
        Switched out;
        OptimizationService::shard()->updateLoginItem(entry, [&] {
            signal.update([&] {
                ++out.finishes;
                out.thread = std::this_thread::get_id();
            });
        });
        {
            // Taken before the wait, since afterwards every switch would look finished. The tests
            // compare it with true and not with false, because a finish from another thread may
            // also arrive before this lock is taken.
            std::lock_guard<std::mutex> lock(signal.mutex());
            out.finishedBeforeReturn = out.finishes > 0;
        }
        EXPECT_TRUE(signal.waitFor([&] { return out.finishes > 0; }));
        std::lock_guard<std::mutex> lock(signal.mutex());
        return out;
    }

    static std::string text(const FileInformation& entry) {
        const auto* t = std::any_cast<std::string>(&entry.attachInformation);
        return t ? *t : "<none>";
    }

    std::unique_ptr<testsupport::LaunchctlFake> launchctl_;
    // Used for its path only: the shared log service writes to this file while a test runs.
    std::unique_ptr<tessaly::LogService> log_;
    URL savedLogPath_;
    // Null until useWorkspace() is called, so a test that looks at opened or quit applications has
    // to call that first.
    std::shared_ptr<testsupport::RecordingWorkspace> workspace_;
    std::unique_ptr<testsupport::WorkspaceScope> scope_;
    // The owner of the latest application entry made by labelEntry(); see there for what follows
    // from resetting it.
    std::shared_ptr<FileInformation> app_;
};

// Blocks go by their header line; labels are read as launchctl prints them.
TEST_F(LoginItemsTest, LaunchStatesParserFilesBlocksByHeaderAndKeepsLabelsAsPrinted) {
    struct Case {
        const char* name;
        std::string text;
        std::map<Status, Labels> expected;
        int skipped = 0;    // labels logged as not reading back
        int stateless = 0;  // labels logged as having no state
    };
    const std::string disabled = "disabled services = {\n";
    // Associations read as "Close" whatever their value is. In the case with five stateless
    // labels, "e" passes because blanks around false are ignored, while truer, 1, disabled,
    // nothing and the quoted "true" do not. The five skipped labels are the bare one, the one with
    // an inner quote, the empty one, the one with two arrows and the one holding a tab.
    const Case cases[] = {
        {"the review's table",
         kReviewTable,
         {{Status::disabledServices, {{"a.b.c", "Start"}, {"a.b.d", "Close"}, {"a b", "Close"}}},
          {Status::associations, {{"x.y.helper", "Close"}}}}},
        {"no braces", "Error", {}},
        {"a line without an arrow and an empty line add nothing",
         disabled + "\n\tjust words\n\t\"k\" => false\n}\n",
         {{Status::disabledServices, {{"k", "Start"}}}}},
        {"a later key replaces the earlier",
         disabled + "\"k\" => false\n\"k\" => true\n}\n",
         {{Status::disabledServices, {{"k", "Close"}}}}},
        {"every block of a kind is read",
         disabled + "\"a\" => true\n\"b\" => true\n}\n" + disabled + "\"b\" => false\n}\n",
         {{Status::disabledServices, {{"a", "Close"}, {"b", "Start"}}}}},
        {"only true and false are states",
         disabled + "\t\"a\" => truer\n\t\"b\" => 1\n\t\"c\" => disabled\n\t\"d\" =>\n"
                    "\t\"e\" =>  false \n\t\"f\" => \"true\"\n}\n",
         {{Status::disabledServices, {{"e", "Start"}}}},
         0,
         5},
        {"an association holding \"true\" is still an association",
         disabled + "\t\"com.example.agent\" => false\n}\n"
                    "login item associations = {\n"
                    "\t\"com.example.truetype.helper\" => \"com.example.truetype\"\n}\n",
         {{Status::disabledServices, {{"com.example.agent", "Start"}}},
          {Status::associations, {{"com.example.truetype.helper", "Close"}}}}},
        {"a block of another header is not read",
         "enabled services = {\n\t\"k\" => false\n}\n",
         {}},
        {"a closing brace inside a label ends nothing",
         disabled + "\t\"a}b\" => true\n\t\"c.d\" => false\n}\n",
         {{Status::disabledServices, {{"a}b", "Close"}, {"c.d", "Start"}}}}},
        {"blanks inside a label stay",
         disabled + "\t\"com.example. agent\" => true\n}\n",
         {{Status::disabledServices, {{"com.example. agent", "Close"}}}}},
        {"labels that would not print back the same are skipped",
         disabled + "\tbare.label => true\n\t\"a\"b\" => true\n\t\"\" => true\n"
                    "\t\"k\" => false => true\n\t\"tab\there\" => true\n\t\"ok\" => true\n}\n",
         {{Status::disabledServices, {{"ok", "Close"}}}},
         5},
        {"a block cut off before its end is not filed", disabled + "\t\"k\" => false\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log before each case, so that the counts at the end belong to this case
        // alone.
        writeFile(log_->logPath().path(), "");
        auto table = tessaly::LoginItemsTestAccess::parse(c.text);
        // Copied into an ordered map, which makes the comparison independent of the table's own
        // container and prints readably on failure.
        std::map<Status, Labels> got(table.begin(), table.end());
        EXPECT_EQ(got, c.expected);
        const std::string log = read(log_->logPath().path());
        // Counts occurrences by moving the search start one character past each hit; the loop ends
        // when find reports none.
        auto lines = [&](const std::string& text) {
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            return static_cast<int>(n);
        };
        EXPECT_EQ(lines("does not read back"), c.skipped) << log;
        EXPECT_EQ(lines("neither true nor false"), c.stateless) << log;
    }
}

TEST_F(LoginItemsTest, LabelsGoToTheApplicationOfTheirVendorWhoseIdentifierTheyContain) {
    installApplications();
    testsupport::Signal signal;
    std::optional<LoginItemsAndLauchAgentsService::Associations> table;
    std::thread::id thread;
    LoginItemsAndLauchAgentsService::getAllAssociationApp([&](const auto& t) {
        signal.update([&] {
            table = t;
            thread = std::this_thread::get_id();
        });
    });
    // Has to end the test on a timeout, because the table is dereferenced below.
    ASSERT_TRUE(signal.waitFor([&] { return table.has_value(); }));
    std::lock_guard<std::mutex> lock(signal.mutex());
    // The result is delivered away from the calling thread, so callers must protect what their
    // callback writes.
    EXPECT_NE(thread, std::this_thread::get_id());

    std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;
    for (const auto& [url, labels] : *table) got[url.path()] = labels;
    // x.y.app.agent holds both identifiers and goes to the later path; p.q.other holds no
    // identifier of its vendor;
    // the Apple, single-component and unknown-vendor labels and the associations block are
    // never read.
    const decltype(got) expected = {{"/Applications/B.app", {{"x.y.app.agent", "Start"}}},
                                    {"/Applications/A.app", {{"x.y.agent", "Close"}}}};
    EXPECT_EQ(got, expected);
    // One launchctl call serves the whole run; it is not repeated for each application or vendor.
    EXPECT_EQ(launchctl_->calls(), (Calls{{"print-disabled", "user/" + uid()}}));
}

TEST_F(LoginItemsTest, VendorTableSkipsEmptyMissingAndSingleComponentLines) {
    installApplications();
    testsupport::Signal signal;
    std::optional<LoginItemsAndLauchAgentsService::VendorApps> apps;
    LoginItemsAndLauchAgentsService::getApp(
        [&](const auto& t) { signal.update([&] { apps = t; }); });
    ASSERT_TRUE(signal.waitFor([&] { return apps.has_value(); }));
    std::lock_guard<std::mutex> lock(signal.mutex());
    // Gathered into sets, since neither the order of vendors nor that of their applications is
    // promised.
    std::map<std::string, std::set<std::string>> got;
    for (const auto& [vendor, urls] : *apps)
        for (const auto& u : urls) got[vendor].insert(u.path());
    // Apple's vendor is still present at this step. Its labels are dropped later, when labels are
    // tied to applications, which the previous test shows. Solo.app has no second component to
    // form a vendor, and Gone.app does not exist.
    const decltype(got) expected = {
        {"x.y", {"/Applications/A.app", "/Applications/B.app"}},
        {"com.apple", {"/Applications/Safari.app"}},
        {"p.q", {"/Applications/P.app"}},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(LoginItemsTest, ListingNumbersAfterTheCategorysEntriesOnThePrivateRunner) {
    installApplications();
    // Comes after installApplications(), which sets a table of its own that this one replaces.
    // Both labels belong to A.app: neither contains x.y.app.
    launchctl_->setTable(
        "disabled services = {\n\"x.y.agent\" => false\n\"x.y.agent2\" => true\n}\n");
    auto category = loginCategory(7);
    // Two entries already in the category, so that numbering from 0 would be noticed: the new
    // application must get 2.
    for (Int i = 0; i < 2; ++i)
        category->childrens.push_back(std::make_shared<FileInformation>(
            0, i, 7, "earlier", platform::Image(), 0, platform::Date(), URL(), "", false, false,
            std::any(), std::vector<std::shared_ptr<FileInformation>>{}, nullptr, 1, 0, nullptr));

    EXPECT_NE(list(category), std::this_thread::get_id());

    ASSERT_EQ(category->childrens.size(), 3u);
    EXPECT_EQ(category->childrens[1]->title, "earlier");
    const auto& app = *category->childrens[2];
    EXPECT_EQ(app.title, "A.app");
    EXPECT_EQ(app.url.path(), "/Applications/A.app");
    // The number is the count of entries before it was added, and the parent number is the
    // category's own 7.
    EXPECT_EQ(app.finderID(), 2);
    EXPECT_EQ(app.parentFinderID, 7);
    // An application entry carries no text; the state sits on its labels. Passed to the switch
    // itself it would count as an entry without a text, which does nothing.
    EXPECT_FALSE(app.attachInformation.has_value());
    EXPECT_EQ(app.parentFileInfo(), nullptr);
    ASSERT_EQ(app.childrens.size(), 2u);
    // Labels are numbered from 0 under their application. Their parentFinderID is the
    // application's 2, not the category's 7, and the parent link leads to that same object. Their
    // path is empty because a label is a name and not a file.
    for (Int i = 0; i < 2; ++i) {
        const auto& label = *app.childrens[static_cast<size_t>(i)];
        EXPECT_EQ(label.finderID(), i);
        EXPECT_EQ(label.parentFinderID, 2);
        EXPECT_EQ(label.url.path(), "");
        EXPECT_EQ(label.parentFileInfo().get(), &app);
    }
    EXPECT_EQ(app.childrens[0]->title, "x.y.agent");
    EXPECT_EQ(text(*app.childrens[0]), "Start");
    EXPECT_EQ(app.childrens[1]->title, "x.y.agent2");
    EXPECT_EQ(text(*app.childrens[1]), "Close");
    // The properties shared by the application entry and its labels: maintenance entries without
    // size that the user cannot delete as files.
    for (const FileInformation* e :
         {&app, static_cast<const FileInformation*>(app.childrens[0].get()),
          static_cast<const FileInformation*>(app.childrens[1].get())}) {
        EXPECT_EQ(e->state, 0);
        EXPECT_EQ(e->size, 0);
        EXPECT_EQ(e->levelInt, 0);
        EXPECT_EQ(e->fileKind, tessaly::rawValue(tessaly::FilesKind::Maintenance));
        EXPECT_TRUE(e->removeCategory);
        EXPECT_FALSE(e->canDelete);
    }
}

// No bundle, query tool or table is set up here. The point is that the callback still comes, as a
// caller waiting for it would otherwise hang.
TEST_F(LoginItemsTest, AnEmptyTableAddsNothingAndStillFinishes) {
    auto category = loginCategory(0);
    list(category);
    EXPECT_TRUE(category->childrens.empty());
}

// A launchctl that gives no answer tells nothing of the services: nothing is listed, and the
// category says why instead of showing an empty list.
TEST_F(LoginItemsTest, ALaunchctlThatGivesNoAnswerListsNothingAndSaysWhy) {
    installApplications();
    // The table would match A.app, so the empty list that follows is due to the exit status and
    // not to missing matches.
    launchctl_->setTable("disabled services = {\n\"x.y.agent\" => false\n}\n");
    launchctl_->setExitStatus(3);
    auto category = loginCategory(0);
    list(category);
    EXPECT_TRUE(category->childrens.empty());
    EXPECT_EQ(category->description, "/bin/launchctl ended with status 3");
    root().remove("/bin/launchctl");
    // A new category, so that the second reason cannot be mistaken for text left over from the
    // first attempt.
    category = loginCategory(0);
    list(category);
    EXPECT_TRUE(category->childrens.empty());
    EXPECT_EQ(category->description, "/bin/launchctl could not be started");
}

TEST_F(LoginItemsTest, SwitchingOnOpensTheApplicationAndEnablesBeforeReturning) {
    useWorkspace({"x.y"});
    // The second text shows that switching on is not tied to the exact word "Close".
    for (const char* before : {"Close", "Closed for now"}) {
        auto entry = labelEntry("x.y.agent", std::string(before));
        auto s = update(entry);
        // Switching on completes inside the call and on the caller's thread, unlike switching off,
        // which finishes on another one.
        EXPECT_TRUE(s.finishedBeforeReturn) << before;
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        EXPECT_EQ(text(*entry), "Start");
    }
    // One opening and one enable for each of the two rounds. Application x.y is already running,
    // and it is opened all the same.
    EXPECT_EQ(workspace_->openedPaths(),
              (std::vector<std::string>{"/Applications/A.app", "/Applications/A.app"}));
    const std::vector<std::string> enable = {"enable", "user/" + uid() + "/x.y.agent"};
    EXPECT_EQ(launchctl_->calls(), (Calls{enable, enable}));
    EXPECT_TRUE(workspace_->quits().empty());
}

// Only the application the label belongs to is asked to quit: not one whose identifier the
// label merely begins with ("a", "a.b") or that begins with the label.
TEST_F(LoginItemsTest, SwitchingOffAsksTheApplicationOfTheLabelToQuitThenDisables) {
    testsupport::makeApp(root(), "/Applications/AB.app", "a.b.app", "", 10);
    // Just the first identifier equals that of AB.app. The rest are near misses: longer, shorter,
    // a sibling, another case, and an application without an identifier.
    useWorkspace({"a.b.app", "a.b.app.agent", "a.b.app.agent.ui", "a.b.other", "a.b", "a",
                  "A.B.APP", std::nullopt});
    auto entry = labelEntry("a.b.app.agent", std::string("Start"), "/Applications/AB.app");
    size_t quitsAtFinish = 0;
    Calls callsAtFinish;
    testsupport::Signal signal;
    int finishes = 0;
    std::thread::id thread;
    // Written out instead of using update(), because the quits and launchctl calls must be
    // captured at the moment of the finish. Looking afterwards could not tell whether the work was
    // done before the callback or after it.
    OptimizationService::shard()->updateLoginItem(entry, [&] {
        auto quits = workspace_->quits().size();
        auto calls = launchctl_->calls();
        signal.update([&] {
            ++finishes;
            thread = std::this_thread::get_id();
            quitsAtFinish = quits;
            callsAtFinish = calls;
        });
    });
    ASSERT_TRUE(signal.waitFor([&] { return finishes > 0; }));
    std::lock_guard<std::mutex> lock(signal.mutex());
    EXPECT_EQ(finishes, 1);
    EXPECT_NE(thread, std::this_thread::get_id());
    // Both steps were already recorded when the callback ran, so a caller may rely on the service
    // being disabled by then.
    EXPECT_EQ(quitsAtFinish, 1u);
    EXPECT_EQ(callsAtFinish, (Calls{{"disable", "user/" + uid() + "/a.b.app.agent"}}));
    EXPECT_EQ(text(*entry), "Close");
    EXPECT_EQ(workspace_->quitIdentifiers(), (std::vector<std::string>{"a.b.app"}));
    // The request to quit must not run on the caller's thread, which would otherwise be held up by
    // the application's answer.
    for (const auto& q : workspace_->quits()) EXPECT_NE(q.thread, std::this_thread::get_id());
    EXPECT_TRUE(workspace_->openedPaths().empty());
}

TEST_F(LoginItemsTest, TheTextChangesOnlyWhenLaunchctlSucceeds) {
    // Status 3 makes both enable and disable fail, so the entry must keep showing the state that
    // launchctl still has.
    launchctl_->setExitStatus(3);
    useWorkspace({"x.y"});
    for (const char* before : {"Close", "Start"}) {
        auto entry = labelEntry("x.y.agent", std::string(before));
        auto s = update(entry);
        EXPECT_EQ(s.finishes, 1) << before;
        EXPECT_EQ(text(*entry), before);
    }
    // One call for each direction: the command was tried both times, and the unchanged text comes
    // from its failure.
    EXPECT_EQ(launchctl_->calls().size(), 2u);
}

TEST_F(LoginItemsTest, SwitchingOffWithNoRunningApplicationDisablesAndFinishesOnce) {
    // Nobody is there to quit, so the path must go straight on to disabling and not wait for an
    // application to end.
    useWorkspace({});
    auto entry = labelEntry("x.y.agent", std::string("Start"));
    auto s = update(entry);
    EXPECT_EQ(s.finishes, 1);
    EXPECT_EQ(text(*entry), "Close");
    EXPECT_EQ(launchctl_->calls(), (Calls{{"disable", "user/" + uid() + "/x.y.agent"}}));
}

TEST_F(LoginItemsTest, WithoutTheOwnersIdentifierNoApplicationIsAskedToQuit) {
    // The empty identifier is the trap: an owner without an identifier must not be matched with a
    // running application that reports an empty one. x.y.agent equals the label but is not the
    // owner's identifier.
    useWorkspace({"", "x.y", "x.y.agent"});
    auto entry = labelEntry("x.y.agent", std::string("Start"));
    EXPECT_EQ(update(entry).finishes, 1);
    EXPECT_EQ(workspace_->quitIdentifiers(), (std::vector<std::string>{"x.y"}));
    // An entry whose application has no identifier, or that has no application.
    testsupport::makeApp(root(), "/Applications/Plain.app", "", "", 10);
    // Plain.app was created just before with no identifier; otherwise labelEntry() would have made
    // it as x.y.
    auto plain = labelEntry("x.y.agent", std::string("Start"), "/Applications/Plain.app");
    EXPECT_EQ(update(plain).finishes, 1);
    auto orphan = labelEntry("x.y.agent", std::string("Start"));
    // Releases the application entry, which leaves the label without an owner. Quitting is then
    // impossible, but the service is still switched off.
    app_.reset();
    EXPECT_EQ(update(orphan).finishes, 1);
    // Still the single quit of the first switch: the other two added none.
    EXPECT_EQ(workspace_->quitIdentifiers(), (std::vector<std::string>{"x.y"}));
    EXPECT_EQ(text(*plain), "Close");
}

TEST_F(LoginItemsTest, UnusableEntriesFinishAtOnceAndRunNothing) {
    useWorkspace({"x.y"});
    struct Case {
        const char* name;
        std::string label;
        std::any text;
        bool orphan;
    };
    // The label becomes the last part of the target "user/<uid>/<label>", so a slash could lead to
    // another domain and a NUL would cut the argument short. The length 5 is passed because a
    // string built from the literal alone would end at the NUL. The last case is an orphan to be
    // switched on: there is no application to open.
    const Case cases[] = {
        {"no text", "x.y.agent", std::any(), false},
        {"a text of another type", "x.y.agent", std::any(Int(1)), false},
        {"an empty label", "", std::string("Start"), false},
        {"a label with a slash", "x.y/../../system/x", std::string("Start"), false},
        {"a label with a NUL", std::string("x.y\0z", 5), std::string("Close"), false},
        {"switching on without a parent", "x.y.agent", std::string("Close"), true},
    };
    for (const auto& c : cases) {
        auto entry = labelEntry(c.label, c.text);
        if (c.orphan) app_.reset();
        auto s = update(entry);
        EXPECT_TRUE(s.finishedBeforeReturn) << c.name;
        EXPECT_EQ(s.finishes, 1) << c.name;
    }
    int finishes = 0;
    // A null entry is a valid argument; the caller still gets its one callback.
    OptimizationService::shard()->updateLoginItem(nullptr, [&] { ++finishes; });
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(launchctl_->calls().empty());
    EXPECT_TRUE(workspace_->openedPaths().empty());
    // The entries are turned down before the running applications are even asked for, not only
    // before something is opened or run.
    EXPECT_EQ(workspace_->listings(), 0);
}

// A look-alike of another user in a shared folder never takes a label, nor is started.
TEST_F(LoginItemsTest, OnlyApplicationsOfTheApplicationFoldersAndTheirOwnersAreTiedOrStarted) {
    // Giving files to other owners needs root, so the test depends on it.
    TEMPROOT_REQUIRE_ROOT();
    const std::string mine = platform::NSHomeDirectory() + "/Applications/Mine.app";
    // The identifiers overlap by design. Evil.app's com.example is contained in every label of the
    // table below, so it would claim them all if its folder and owner were not checked.
    testsupport::makeApp(root(), "/Applications/Waiter.app", "com.example.waiter", "", 10);
    testsupport::makeApp(root(), "/Users/Shared/Evil.app", "com.example", "", 10);
    testsupport::makeApp(root(), "/Applications/Planted.app", "com.example.planted", "", 10);
    testsupport::makeApp(root(), mine, "com.example.mine", "", 10);
    testsupport::makeApp(root(), "/Applications/Near.app", "com.example.near", "", 10);
    // The two bundles get an owner who is neither root nor the user. Planted.app lies in the right
    // folder and has the wrong owner, so it checks the owner alone.
    for (const char* theirs : {"/Users/Shared/Evil.app", "/Applications/Planted.app"})
        root().chown(theirs, 4242);
    // In the home folder the user's own bundles are accepted, so this one has to belong to the
    // user.
    root().chown(mine, platform::currentUID());
    // The last path reaches Evil.app through "..", starting with the text "/Applications/";
    // comparing beginnings alone would let it in.
    writeTool("/usr/bin/mdfind",
              "printf '%s\\n' /Users/Shared/Evil.app /Applications/Waiter.app "
              "/Applications/Planted.app '" +
                  mine +
                  "' /Applications/Near.app "
                  "/Applications/../Users/Shared/Evil.app\n");
    // The label com.example.mine equals its application's identifier, which counts as a match as
    // well as a longer label does. For com.example.nearby the identifier com.example.near must not
    // match, because it is not followed by a dot.
    launchctl_->setTable(
        "disabled services = {\n"
        "\t\"com.example.waiter.agent\" => true\n"
        "\t\"com.example.agent\" => true\n"
        "\t\"com.example.planted.agent\" => true\n"
        "\t\"com.example.mine\" => false\n"
        "\t\"com.example.nearby\" => true\n"
        "}\n");
    auto category = loginCategory(0);
    list(category);
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& app : category->childrens)
        for (const auto& label : app->childrens) got[app->url.path()].push_back(label->title);
    // com.example.nearby merely begins with com.example.near; the others' only claimants
    // belong to someone else.
    const decltype(got) expected = {{"/Applications/Waiter.app", {"com.example.waiter.agent"}},
                                    {mine, {"com.example.mine"}}};
    EXPECT_EQ(got, expected);

    useWorkspace({});
    ASSERT_FALSE(category->childrens.empty());
    // Looked up by path, since the order of the application entries is not fixed.
    for (const auto& app : category->childrens)
        if (app->url.path() == "/Applications/Waiter.app") {
            auto s = update(app->childrens.front());
            EXPECT_EQ(s.finishes, 1);
        }
    for (const char* theirs : {"/Users/Shared/Evil.app", "/Applications/Planted.app"}) {
        // Built by hand, because the listing does not offer such entries. The switch has to make
        // its own check of the application instead of relying on the listing.
        auto s = update(labelEntry("com.example.agent", std::string("Close"), theirs));
        EXPECT_EQ(s.finishes, 1) << theirs;
    }
    EXPECT_EQ(workspace_->openedPaths(), std::vector<std::string>{"/Applications/Waiter.app"});
    // The last call is still the one for Waiter.app, so the two refused switches ran no launchctl
    // command after it.
    EXPECT_EQ(launchctl_->calls().back(),
              (std::vector<std::string>{"enable", "user/" + uid() + "/com.example.waiter.agent"}));
}

// A bundle is trusted only through folders of root or the user, none of them a link, and down
// to the executable that starting it runs: every row but the first was a way to have another
// account's program started as the user.
TEST_F(LoginItemsTest, TrustIsWalkedWithoutLinksDownToTheExecutable) {
    TEMPROOT_REQUIRE_ROOT();
    const uid_t other = testsupport::kNobodyUID;
    // Creates the bundle and returns the path of its executable, named after the bundle without
    // the four characters ".app": /Applications/Exe.app gives
    // /Applications/Exe.app/Contents/MacOS/Exe.
    auto bundle = [&](const std::string& path) {
        testsupport::makeApp(root(), path, "com.example.app", "", 10);
        return path + "/Contents/MacOS/" +
               URL::fileURLWithPath(path).lastPathComponent().substr(
                   0, URL::fileURLWithPath(path).lastPathComponent().size() - 4);
    };
    // arrange builds the files just before the row is checked. The rows share one root and build
    // on each other: the last one links to Good.app, which the first row creates, so the first has
    // to stay ahead of it.
    struct Row {
        const char* name;
        std::string path;
        std::function<void()> arrange;
        bool trusted;
    };
    const std::vector<Row> rows = {
        {"root's bundle", "/Applications/Good.app", [&] { bundle("/Applications/Good.app"); },
         true},
        {"Contents a link to another user's bundle", "/Applications/Wrapper.app",
         [&] {
             // The outer folder Wrapper.app belongs to root and looks right; what would run lies
             // behind its Contents link. Checking the owner of the bundle folder alone would miss
             // this.
             bundle("/Users/Shared/Theirs.app");
             root().chown("/Users/Shared/Theirs.app/Contents", other);
             root().chown("/Users/Shared/Theirs.app/Contents/MacOS", other);
             root().chown("/Users/Shared/Theirs.app/Contents/MacOS/Theirs", other);
             mkdir("/Applications/Wrapper.app");
             root().symlink("/Applications/Wrapper.app/Contents",
                            "/Users/Shared/Theirs.app/Contents");
         },
         false},
        {"a parent folder that is a link to another user's folder", "/Applications/Sub/ub/X.app",
         [&] {
             // The path as written starts in /Applications, but its middle folder is a link. X.app
             // itself stays root's, so the row fails on the way to the bundle and on the
             // executable.
             bundle("/Users/bob/apps/X.app");
             root().chown("/Users/bob/apps", other);
             root().chown("/Users/bob/apps/X.app/Contents/MacOS/X", other);
             mkdir("/Applications/Sub");
             root().symlink("/Applications/Sub/ub", "/Users/bob/apps");
         },
         false},
        {"a folder on the way of another user", "/Applications/Shared/Mine.app",
         [&] {
             // The bundle and its contents are root's. The owner of the folder around it could
             // still swap the bundle for another, so the folders above count as well.
             bundle("/Applications/Shared/Mine.app");
             root().chown("/Applications/Shared", other);
         },
         false},
        {"another user's executable", "/Applications/Exe.app",
         [&] { root().chown(bundle("/Applications/Exe.app"), other); }, false},
        {"an executable anyone may change", "/Applications/Open.app",
         [&] { root().chmod(bundle("/Applications/Open.app"), 0777); }, false},
        {"a MacOS folder anyone may change", "/Applications/OpenFolder.app",
         [&] {
             bundle("/Applications/OpenFolder.app");
             // The executable is unchanged, but a folder open to everyone lets anyone put another
             // file in its place.
             root().chmod("/Applications/OpenFolder.app/Contents/MacOS", 0777);
         },
         false},
        {"an executable another group may change", "/Applications/Group.app",
         [&] {
             const std::string exe = bundle("/Applications/Group.app");
             // The owner stays root and the group changes; mode 0775 then lets that group write.
             // Checking the owner and the rights of everybody else would not notice it.
             root().chown(exe, 0, testsupport::kNogroupGID);
             root().chmod(exe, 0775);
         },
         false},
        {"an executable that is a link", "/Applications/LinkedExe.app",
         [&] {
             const std::string exe = bundle("/Applications/LinkedExe.app");
             // The real executable makes room for a link of the same name. No file here is given
             // to another user, so the link alone is the ground for refusal.
             root().remove(exe);
             bundle("/Users/Shared/Other.app");
             root().symlink(exe, "/Users/Shared/Other.app/Contents/MacOS/Other");
         },
         false},
        {"the bundle itself a link", "/Applications/Alias.app",
         [&] { root().symlink("/Applications/Alias.app", "/Applications/Good.app"); }, false},
    };
    useWorkspace({});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        EXPECT_EQ(
            LoginItemsAndLauchAgentsService::trustedApplication(URL::fileURLWithPath(row.path)),
            row.trusted);
        // The bundle exists by now, so labelEntry() keeps what the row arranged. Switching goes
        // through the same check in practice: a refused bundle still gives one finish but is not
        // opened.
        auto entry = labelEntry("com.example.app.agent", std::string("Close"), row.path);
        EXPECT_EQ(update(entry).finishes, 1);
    }
    // One opening over all rows, that of the first; the direct answers and the behaviour of the
    // switch agree.
    EXPECT_EQ(workspace_->openedPaths(), std::vector<std::string>{"/Applications/Good.app"});
}

}  // namespace
