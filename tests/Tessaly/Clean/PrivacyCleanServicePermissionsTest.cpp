/*
 * Runs PrivacyCleanService::cleanApplicationPermission against app bundles and a recording tccutil
 * placed under a temporary root. A test builds a category by hand, adds application items with
 * service rows, sets their tick states and runs the clean. It then compares the recorded tool
 * calls with the row statuses, the returned failures and what is left in the tree. The bundles and
 * the tool must be in place before the clean, because the identifier comes from the bundle and the
 * verdict from the tool's exit status and output.
 */
#include <gtest/gtest.h>

#include <set>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/PermissionReset.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/PermissionStores.h"
#include "tests/support/TempRoot.h"

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::PrivacyCleanService;
using FilePtr = std::shared_ptr<FileInformation>;
using Name = tessaly::PrivacyScanService::AppPermissionsName;
using Strings = std::vector<std::string>;

constexpr Int kDeleting = 1, kDeleteSuccess = 2, kDeleteError = 3;
constexpr const char* kLog = "/tccutil.log";
constexpr const char* kReset = "Successfully reset Camera approval status for com.example.Notes";

// The category as the scan makes it: one application item per bundle, one row per service.
class PermissionsCleanTest : public testsupport::TempRootTest {
  protected:
    std::shared_ptr<CategoryInformation> category() {
        return std::make_shared<CategoryInformation>(
            0, 4, "Application Permissions", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
    }

    // The item has to exist before its rows, since each row is given the item as its last
    // argument. Sizes are read before the push, so they number items and rows by position: 0, 1,
    // 2. A row carries its service as a Name inside a std::any.
    FilePtr application(const std::shared_ptr<CategoryInformation>& c, const std::string& path,
                        const std::vector<Name>& services) {
        auto item = std::make_shared<FileInformation>(
            0, static_cast<Int>(c->childrens.size()), 0, "app", platform::Image(), 0,
            platform::Date::now(), platform::URL::fileURLWithPath(path, true), "", true, true,
            std::any(), std::vector<FilePtr>{}, c, 3, 1, nullptr);
        for (Name n : services)
            item->childrens.push_back(std::make_shared<FileInformation>(
                0, static_cast<Int>(item->childrens.size()), item->finderID(),
                tessaly::PrivacyScanService::rawValue(n), platform::Image(), 0,
                platform::Date::now(), platform::URL(), "", true, false, std::any(n),
                std::vector<FilePtr>{}, nullptr, 3, 1, item));
        c->childrens.push_back(item);
        return item;
    }

    // State is 1 for on, 0 for off and -1 for partly on. With three rows, {1, 2} gives the item
    // -1; with one row, {0} gives it 1. Rows not listed keep their state, and the item's state is
    // worked out from the list passed in, not from the rows.
    static void tick(const FilePtr& item, const std::vector<size_t>& rows) {
        for (size_t j : rows) item->childrens.at(j)->state = 1;
        item->state = rows.empty() ? 0 : rows.size() == item->childrens.size() ? 1 : -1;
    }

    // Calling this again replaces the answer for later cleans, which lets one test go through
    // several outputs.
    void tool(const std::string& output, int status = 0) {
        testsupport::writeRecordingTool(root(), "/usr/bin/tccutil", kLog, output, status);
    }
    // One string per run, the arguments joined by spaces. Tests remove the log between two cleans
    // so that the second check sees only its own runs.
    Strings calls() { return testsupport::recordedCalls(root(), kLog); }
};

TEST_F(PermissionsCleanTest, EachTickedServiceIsResetForTheBundlesOwnIdentifier) {
    testsupport::makeApp(root(), "/Applications/Notes.app", "com.example.Notes", "", 1);
    tool(kReset);
    auto c = category();
    FilePtr notes = application(c, "/Applications/Notes.app",
                                {Name::kTCCServiceCamera, Name::kTCCServiceSystemPolicyAllFiles,
                                 Name::kTCCServiceAddressBook});
    tick(notes, {1, 2});
    // The partly-on value is not zero, so a plain non-zero test in the cleaner would wrongly reset
    // Camera here.
    notes->childrens[0]->state = -1;  // only a tick counts
    auto [status, failed] = PrivacyCleanService::cleanApplicationPermission(c);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    // The tool gets the service without its kTCCService prefix, in row order, followed by the
    // identifier stored in the bundle.
    EXPECT_EQ(calls(), (Strings{"reset SystemPolicyAllFiles com.example.Notes",
                                "reset AddressBook com.example.Notes"}));
    // The two reset rows are pruned and the unticked one stays, so Camera moves to position 0,
    // which the next tick relies on.
    ASSERT_EQ(notes->childrens.size(), 1u);
    EXPECT_EQ(notes->childrens[0]->title, "kTCCServiceCamera");

    // All of an application reset: its item goes too.
    root().remove(kLog);
    tick(notes, {0});
    EXPECT_EQ(PrivacyCleanService::cleanApplicationPermission(c).first,
              PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(c->childrens.empty());
    EXPECT_EQ(calls(), Strings{"reset Camera com.example.Notes"});
}

// The words are looked for without regard to case, after the identifier has been taken out of the
// output. "com.trueapp" holds "true" and "COM.SUCCESS.APP" holds "success", yet neither output
// reports a reset, so both must fail. The last case also shows that the identifier is matched in
// any case. A non-zero status overrules even a good message.
TEST_F(PermissionsCleanTest, ResetCountsOnlyWithStatusZeroAndTheWordsOutsideTheIdentifier) {
    struct Case {
        const char* output;
        int status;
        const char* identifier;
        bool done;
    } cases[] = {
        {kReset, 0, "com.example.Notes", true},
        {"SUCCESS", 0, "com.example.Notes", true},
        {"reset: TRUE\n", 0, "com.example.Notes", true},
        {"", 0, "com.example.Notes", false},
        {"Failed to reset", 0, "com.example.Notes", false},
        {kReset, 1, "com.example.Notes", false},
        {"tccutil: No such bundle identifier \"com.trueapp\"", 0, "com.trueapp", false},
        {"No such bundle identifier COM.SUCCESS.APP", 0, "com.success.app", false},
    };
    for (const Case& k : cases) {
        // The previous case's bundle goes first, so that the new one carries only this case's
        // identifier.
        root().remove("/Applications/App.app");
        testsupport::makeApp(root(), "/Applications/App.app", k.identifier, "", 1);
        tool(k.output, k.status);
        auto c = category();
        FilePtr app = application(c, "/Applications/App.app", {Name::kTCCServiceCamera});
        tick(app, {0});
        // Kept in its own pointer because a successful clean prunes the row from the tree, and its
        // status is read afterwards.
        FilePtr row = app->childrens[0];
        auto [status, failed] = PrivacyCleanService::cleanApplicationPermission(c);
        EXPECT_EQ(row->deleteStatus, k.done ? kDeleteSuccess : kDeleteError) << k.output;
        EXPECT_EQ(status, k.done ? PrivacyCleanService::PrivacyDeleteEnum::Success
                                 : PrivacyCleanService::PrivacyDeleteEnum::Fail)
            << k.output;
        EXPECT_EQ(failed.size(), k.done ? 0u : 1u) << k.output;
    }
}

TEST_F(PermissionsCleanTest, RowsThatCannotBeResetFailWithoutRunningTheTool) {
    tool(kReset);
    testsupport::makeApp(root(), "/Applications/Notes.app", "com.example.Notes", "", 1);
    // An identifier starting with a dash would reach the tool as an option instead of a bundle
    // name.
    testsupport::makeApp(root(), "/Applications/Option.app", "-rf", "", 1);
    testsupport::makeApp(root(), "/Applications/NoID.app", "", "", 1);
    auto c = category();
    // No bundle is made at this path, so there is no identifier to read.
    FilePtr gone = application(c, "/Applications/Gone.app", {Name::kTCCServiceCamera});
    FilePtr option = application(c, "/Applications/Option.app", {Name::kTCCServiceCamera});
    FilePtr noID = application(c, "/Applications/NoID.app", {Name::kTCCServiceCamera});
    // Location fails here too although the bundle and its identifier are good: this service is not
    // one the cleaner passes to the tool.
    FilePtr notes = application(c, "/Applications/Notes.app",
                                {Name::kTCCServiceLocation, Name::kTCCServiceCamera});
    notes->childrens[1]->attachInformation = std::string("kTCCServiceCamera");  // not a case
    for (const FilePtr& item : {gone, option, noID, notes}) tick(item, {0});
    // The loop ticked one row of two and left this item at -1, so the second row and the item are
    // switched on by hand.
    notes->childrens[1]->state = 1;
    notes->state = 1;
    auto [status, failed] = PrivacyCleanService::cleanApplicationPermission(c);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
    EXPECT_TRUE(calls().empty());
    // One row each from Gone, Option and NoID, and two from Notes.
    ASSERT_EQ(failed.size(), 5u);
    for (const FilePtr& row : failed) EXPECT_EQ(row->deleteStatus, kDeleteError);
    // Every item is on, yet none is pruned, because failed rows stay and keep their item.
    EXPECT_EQ(c->childrens.size(), 4u);

    // The length is passed so that the string keeps its NUL; without it the text would end at
    // "com.a". A program argument ends at the first NUL as well, so the tool would be asked to
    // reset a different bundle.
    EXPECT_FALSE(tessaly::PermissionReset::isUsableBundleIdentifier(std::string("com.a\0b", 7)));
    EXPECT_FALSE(tessaly::PermissionReset::reset("Camera", std::string("com.a\0b", 7)));
    EXPECT_TRUE(calls().empty());
}

TEST_F(PermissionsCleanTest, AnApplicationItemOffKeepsItsResetRows) {
    testsupport::makeApp(root(), "/Applications/Notes.app", "com.example.Notes", "", 1);
    tool(kReset);
    auto c = category();
    FilePtr notes = application(c, "/Applications/Notes.app",
                                {Name::kTCCServiceCamera, Name::kTCCServiceMicrophone});
    tick(notes, {0, 1});
    // The item's own box does not stop its ticked rows from being reset; it decides whether they
    // are pruned afterwards.
    notes->state = 0;
    EXPECT_EQ(PrivacyCleanService::cleanApplicationPermission(c).first,
              PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_EQ(calls().size(), 2u);
    ASSERT_EQ(c->childrens.size(), 1u);
    ASSERT_EQ(notes->childrens.size(), 2u);
    for (const FilePtr& row : notes->childrens) EXPECT_EQ(row->deleteStatus, kDeleteSuccess);

    // Nothing ticked: the tool never runs.
    root().remove(kLog);
    // The test does not untick the rows itself, so this also checks that the first clean left
    // nothing to be reset again.
    auto [status, failed] = PrivacyCleanService::cleanApplicationPermission(c);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(calls().empty());
}

}  // namespace
