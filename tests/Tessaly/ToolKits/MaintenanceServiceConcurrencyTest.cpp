/*
 * Drives the maintenance service from outside: scanning plug-in folders, removing plug-ins,
 * switching them on and off, and tying helper tools to their applications. A typical test lays out
 * files, sets how the fake helper answers, calls the service with a callback that fills a
 * Completion, then checks the reply, the recorded requests and the entries left in the categories.
 * Whether the callback runs inside the call or on another thread depends on the proxy's mode, so
 * tests either read the Completion directly or wait for it first. The second fixture replaces the
 * application query tool with a script.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "MaintenanceFixture.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "tests/support/FaultFileManager.h"

namespace maintenancetest {
namespace {

using Sting = MaintenanceService::MaintenanceSting;

class MaintenanceServiceTest : public MaintenanceFixture {
  protected:
    // Starts with no categories, so whatever a test finds in categoryInfo was put there by the
    // scan.
    std::shared_ptr<FeatureInformation> feature() {
        return std::make_shared<FeatureInformation>(
            13, 1, platform::Image(), "Plug-ins", "",
            std::vector<std::shared_ptr<CategoryInformation>>{}, nullptr, std::any());
    }
    // Scans and gives the percents and the totals `done` got.
    std::pair<std::vector<float>, std::vector<tessaly::Int64>> scan(
        const std::shared_ptr<FeatureInformation>& f,
        const std::map<Sting, std::string>& cateDesc) {
        std::vector<float> percents;
        std::vector<tessaly::Int64> totals;
        // The callbacks write to locals by reference, and these are returned straight after the
        // call, so this relies on the scan finishing before scanMaintenance returns.
        MaintenanceService::scanMaintenance(
            f, cateDesc, nullptr, [&](float p) { percents.push_back(p); }, nullptr,
            [&](const std::shared_ptr<FeatureInformation>& got, tessaly::Int64 total) {
                EXPECT_EQ(got, f);
                totals.push_back(total);
            },
            nullptr);
        return {percents, totals};
    }
    // Keyed by path, so the order of the entries does not matter to the comparison. The any_cast
    // throws if an entry carries something other than a std::string.
    static std::map<std::string, std::string> listed(const CategoryInformation& c) {
        std::map<std::string, std::string> out;
        for (const auto& e : c.childrens)
            out[e->url.path()] = std::any_cast<std::string>(e->attachInformation);
        return out;
    }
};

// An item in the plain folder is switched on and reads "Start"; one in the folder's " Disabled"
// twin is off and reads "Close". The same name may stand in both, and then both are listed.
TEST_F(MaintenanceServiceTest, ScanListsEachKindFromItsFolderAndTwinMarkedOnOrOff) {
    plugin("/Library/Spotlight/Foo.mdimporter");
    plugin("/Library/Spotlight Disabled/Foo.mdimporter");
    plugin("/Library/Spotlight Disabled/Baz.mdimporter");
    plugin("/Library/Spotlight/Other.MDImporter");                // letter case differs
    plugin("/Library/Spotlight/.Hidden.mdimporter");              // hidden
    plugin("/Library/Spotlight/Group/Deep.mdimporter");           // below the first level
    writeFile("/Library/PreferencePanes/NoDotprefPane", "pane");  // no dot needed
    plugin("/Library/PreferencePanes Disabled/Sound.prefPane");
    // Neither Internet plug-in folder exists.

    auto f = feature();
    // The third kind gets no description on purpose; it must come out as an empty string, not be
    // skipped.
    auto [percents, totals] =
        scan(f, {{Sting::SpotlightPlugins, "Importers"}, {Sting::SafariExtensions, "Panes"}});
    ASSERT_EQ(f->categoryInfo.size(), 3u);
    const std::vector<std::string> titles = {"Spotlight Plugins", "Safari Extensions",
                                             "Internet Plugins"};
    const std::vector<std::string> descriptions = {"Importers", "Panes", ""};
    // The categories come in a fixed order whatever the map holds, and a kind whose folders are
    // missing still gets its category.
    for (size_t i = 0; i < 3; ++i) {
        const auto& c = *f->categoryInfo[i];
        EXPECT_EQ(c.title, titles[i]);
        EXPECT_EQ(c.description, descriptions[i]);
        EXPECT_EQ(c.finderID(), static_cast<Int>(i));
        EXPECT_EQ(c.state, 1);
        EXPECT_EQ(c.kind, tessaly::rawValue(tessaly::CategoryInfomationKind::Common));
        EXPECT_EQ(c.featureInfo(), f);
        // The category's size must equal the sum over its entries, which is 0 for the empty third
        // category.
        tessaly::Int64 sum = 0;
        for (size_t j = 0; j < c.childrens.size(); ++j) {
            EXPECT_EQ(c.childrens[j]->finderID(), static_cast<Int>(j)) << "numbered without gaps";
            EXPECT_EQ(c.childrens[j]->state, 0);
            EXPECT_EQ(c.childrens[j]->parentCategoryInfo().get(), &c);
            sum += c.childrens[j]->size;
        }
        EXPECT_EQ(c.size, sum);
    }
    // Three of the six importers laid out are missing here: the one with other letter case in its
    // suffix, the hidden one, and the one a level deeper in Group.
    EXPECT_EQ(listed(*f->categoryInfo[0]),
              (std::map<std::string, std::string>{
                  {"/Library/Spotlight/Foo.mdimporter", "Start"},
                  {"/Library/Spotlight Disabled/Foo.mdimporter", "Close"},
                  {"/Library/Spotlight Disabled/Baz.mdimporter", "Close"}}));
    // Three plug-ins with a 2000-byte executable each make 6000, and their Info.plist files push
    // the sum above that, so the comparison is strict.
    EXPECT_GT(f->categoryInfo[0]->size, 3 * 2000);
    // NoDotprefPane is listed because the name is matched by its ending "prefPane" alone, and it
    // is a plain file, so an entry need not be a folder.
    EXPECT_EQ(listed(*f->categoryInfo[1]),
              (std::map<std::string, std::string>{
                  {"/Library/PreferencePanes/NoDotprefPane", "Start"},
                  {"/Library/PreferencePanes Disabled/Sound.prefPane", "Close"}}));
    EXPECT_TRUE(f->categoryInfo[2]->childrens.empty());
    EXPECT_EQ(f->categoryInfo[2]->size, 0);
    // One step for each of the three kinds: 1/3, 2/3 and 1 as floats, reported even for the kind
    // that found nothing.
    EXPECT_EQ(percents, (std::vector<float>{0.33333334f, 0.6666667f, 1.0f}));
    // The completion comes once, and its total is 0 although the categories have sizes.
    EXPECT_EQ(totals, (std::vector<tessaly::Int64>{0}));
    std::string log = read(log_->logPath().path());
    EXPECT_NE(log.find("MaintenanceService Start"), std::string::npos);
    EXPECT_NE(log.find("MaintenanceService Finish"), std::string::npos);

    // A second scan starts again.
    plugin("/Library/Internet Plug-Ins/Flash.plugin");
    scan(f, {});
    // Still 3 and not 6: the categories of the first scan are replaced, and their descriptions go
    // with them.
    ASSERT_EQ(f->categoryInfo.size(), 3u);
    EXPECT_EQ(f->categoryInfo[0]->description, "");
    EXPECT_EQ(
        listed(*f->categoryInfo[2]),
        (std::map<std::string, std::string>{{"/Library/Internet Plug-Ins/Flash.plugin", "Start"}}));
}

// The five calls below are compared with the recorded requests by position, so their order must
// match the order of the expected list.
TEST_F(MaintenanceServiceTest, RequestsAreMaintenanceEventsWithExactDictionaries) {
    plugin("/Library/Spotlight/Foo.mdimporter");
    auto foo = entry("/Library/Spotlight/Foo.mdimporter", 1);
    auto bar = entry("/Library/Internet Plug-Ins/Bar.plugin", 1);
    auto off = entry("/Library/Internet Plug-Ins/Off.plugin", 0);
    auto mixed = entry("/Library/Internet Plug-Ins/Mixed.plugin", -1);
    // Covers the three tick states in one category: 0, 1 and -1. Just state 1 counts as selected,
    // so the request names Foo from the first category and Bar from the second.
    auto cates = std::vector{category({foo}), category({off, bar, mixed})};
    ExtensionDone clean, nothing, move;
    MaintenanceService::shard()->cleanExtensionCategory(
        cates, [&](bool ok, auto items) { clean.set(ok, items); });
    // Nothing is ticked here. The request is still sent, holding no path, and the completion
    // reports success.
    MaintenanceService::shard()->cleanExtensionCategory(
        {category({entry("/Library/Spotlight/X.mdimporter", 0)})},
        [&](bool ok, auto items) { nothing.set(ok, items); });
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, auto items) { move.set(ok, items); });
    tessaly::OptimizationService::shard()->cleanDNS([](bool, const std::string&) {});
    tessaly::OptimizationService::shard()->rebuildSpotlight([](bool, const std::string&) {});

    PlistDict cleanDict, nothingDict, moveDict, dnsDict, spotlightDict;
    // The event number is the same for all five requests; this value tells the operations apart: 3
    // removes, 4 moves, 1 cleans DNS and 2 rebuilds Spotlight.
    cleanDict.set("OperationValue", 3);
    // Each scanned plug-in with the scan's record of it.
    for (const auto& [path, e] : {std::pair{"/Library/Spotlight/Foo.mdimporter", foo},
                                  std::pair{"/Library/Internet Plug-Ins/Bar.plugin", bar}}) {
        PlistDict scanned;
        scanned.set(platform::kScanRecordKey, platform::scanRecordToPlist(e->scanRecord));
        cleanDict.set(path, scanned);
    }
    nothingDict.set("OperationValue", 3);
    moveDict.set("OperationValue", 4);
    // A scanned plug-in moves with its record too.
    PlistDict to;
    to.set(platform::kScanRecordKey, platform::scanRecordToPlist(foo->scanRecord));
    // No file holds the twin's name in this test, so the target keeps the plain name without a
    // digit in front.
    to.set("ToPath", "/Library/Spotlight Disabled/Foo.mdimporter");
    moveDict.set("/Library/Spotlight/Foo.mdimporter", to);
    dnsDict.set("OperationValue", 1);
    spotlightDict.set("OperationValue", 2);
    auto requests = proxy_->requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<PlistDict> expected = {cleanDict, nothingDict, moveDict, dnsDict,
                                             spotlightDict};
    for (size_t i = 0; i < requests.size(); ++i) {
        // The whole dictionary is compared, so an extra key fails the test just as a missing one
        // does.
        EXPECT_EQ(requests[i].event, 3);
        EXPECT_EQ(PlistValue(requests[i].eventDict), PlistValue(expected[i])) << "request " << i;
    }
    for (const auto& [service, type] : client_->asked()) {
        EXPECT_EQ(service, kService);
        EXPECT_EQ(type, "kSMDomainSystemLaunchd");
    }
    // The helper is asked for anew by each operation, which gives five askings for five requests.
    EXPECT_EQ(client_->asked().size(), 5u);
    EXPECT_EQ(nothing.values(), std::make_tuple(true, std::vector<ExtensionFinishItem>{}));
    // The removal succeeded, so Bar has been pruned and the unticked and mixed entries are left.
    EXPECT_EQ(cates[1]->childrens.size(), 2u) << "state 0 and -1 stay";
}

// An item counts when it is a dictionary with a number under DeleteStatus and a string under
// DeleteDesc. An empty description is still a description, so B stays, while the other five bad
// shapes are dropped without failing the rest.
TEST_F(MaintenanceServiceTest, ReplyListKeepsOnlyWellFormedItems) {
    PlistDict result;
    result.set("/Library/Spotlight/A.mdimporter", itemResult(PlistValue(3), PlistValue("gone")));
    result.set("/Library/Spotlight/B.mdimporter", itemResult(PlistValue(1), PlistValue("")));
    result.set("/Library/Spotlight/NoDesc.mdimporter", itemResult(PlistValue(3), std::nullopt));
    result.set("/Library/Spotlight/DescNumber.mdimporter",
               itemResult(PlistValue(3), PlistValue(7)));
    result.set("/Library/Spotlight/NoStatus.mdimporter", itemResult(std::nullopt, PlistValue("x")));
    result.set("/Library/Spotlight/StatusText.mdimporter",
               itemResult(PlistValue("3"), PlistValue("x")));
    result.set("/Library/Spotlight/NotADict.mdimporter", PlistValue("3"));
    proxy_->setAnswer(false, result, 9);
    plugin("/Library/Spotlight/A.mdimporter");
    ExtensionDone done;
    MaintenanceService::shard()->cleanExtensions(
        {URL::fileURLWithPath("/Library/Spotlight/A.mdimporter")},
        [&](bool ok, auto items) { done.set(ok, items); });
    ASSERT_EQ(done.calls(), 1);
    auto [ok, items] = done.values();
    // The overall result is passed on as the helper gave it and is not worked out from the items,
    // some of which report status 1.
    EXPECT_FALSE(ok);
    auto got = itemsOf(items);
    // The reply is keyed by path, so the test does not depend on the order in which its items come
    // out.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, Int, std::string>>{
                       {"/Library/Spotlight/A.mdimporter", 3, "gone"},
                       {"/Library/Spotlight/B.mdimporter", 1, ""}}));

    // A missing reply gives an empty list, the same as a reply without items.
    EXPECT_TRUE(MaintenanceService::replyList(std::nullopt).empty());
}

// Two ticked entries that are not neighbours show that removing one does not shift the position
// used for the next: dropping 1 and 3 from A, B, C, D, E must leave A, C, E and not take E or C by
// mistake.
TEST_F(MaintenanceServiceTest, SuccessPrunesSelectedPositionsAndRenumbersTheRest) {
    Entries five;
    for (const char* name : {"A", "B", "C", "D", "E"})
        five.push_back(entry(std::string("/Library/Spotlight/") + name + ".mdimporter", 0));
    five[1]->state = 1;
    five[3]->state = 1;
    auto other = entry("/Library/PreferencePanes/P.prefPane", 1);
    auto cates = std::vector{category(five), category({other})};
    // The reply comes from another thread, so the categories may be read after wait() only; this
    // also requires the pruning to be done before the completion is called.
    proxy_->setMode(Proxy::Mode::answerFromThread);
    ExtensionDone done;
    MaintenanceService::shard()->cleanExtensionCategory(
        cates, [&](bool ok, auto items) { done.set(ok, items); });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.values(), std::make_tuple(true, std::vector<ExtensionFinishItem>{}));
    EXPECT_EQ(done.thread(), proxy_->answerThread()) << "finish runs on the reply's thread";
    ASSERT_EQ(cates[0]->childrens.size(), 3u);
    const std::vector<std::string> left = {"A.mdimporter", "C.mdimporter", "E.mdimporter"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cates[0]->childrens[i]->title, left[i]);
        // The old numbers 0, 2 and 4 become 0, 1 and 2, so that an entry's number is again its
        // position.
        EXPECT_EQ(cates[0]->childrens[i]->finderID(), static_cast<Int>(i));
    }
    // A category that loses its last entry stays in the list, empty.
    EXPECT_TRUE(cates[1]->childrens.empty());
}

// After a failure only what went is pruned: the Part's rule would drop the entries the reply
// names as failed and keep the one that went.
TEST_F(MaintenanceServiceTest, FailurePrunesWhatWentAndKeepsWhatFailedUnticked) {
    // Just these two exist on disk. The service has to look at the disk to tell Kept, which the
    // reply does not mention, from Went, which it does not mention either.
    plugin("/Library/Spotlight/Failed.mdimporter");
    plugin("/Library/Spotlight/Kept.mdimporter");
    auto went = entry("/Library/Spotlight/Went.mdimporter", 1);      // nothing at its path
    auto failed = entry("/Library/Spotlight/Failed.mdimporter", 1);  // named with status 3
    auto kept = entry("/Library/Spotlight/Kept.mdimporter", 1);      // not named, still there
    auto reportedOk = entry("/Library/Spotlight/Ok.mdimporter", 1);  // named with 1, gone
    // Nothing lies at this path, but the entry was not selected, so its absence must not get it
    // pruned.
    auto unticked = entry("/Library/Spotlight/Off.mdimporter", 0);
    auto cate = category({went, failed, kept, reportedOk, unticked});
    PlistDict result;
    result.set("/Library/Spotlight/Failed.mdimporter",
               itemResult(PlistValue(3), PlistValue("Operation not permitted")));
    result.set("/Library/Spotlight/Ok.mdimporter", itemResult(PlistValue(1), PlistValue("")));
    proxy_->setAnswer(false, result);
    ExtensionDone done;
    MaintenanceService::shard()->cleanExtensionCategory(
        {cate}, [&](bool ok, auto items) { done.set(ok, items); });
    ASSERT_EQ(done.calls(), 1);
    auto [ok, items] = done.values();
    EXPECT_FALSE(ok);
    // Both reported items arrive, the one with status 1 included; pruning does not filter the
    // list.
    EXPECT_EQ(items.size(), 2u) << "the list reaches finish unchanged";
    EXPECT_EQ(cate->childrens, (Entries{failed, kept, unticked}));
    // The entry named as failed loses its tick, while Kept, about which the helper said nothing,
    // keeps its own and would be tried again by the next removal.
    EXPECT_EQ(failed->state, 0);
    EXPECT_EQ(kept->state, 1);
    for (size_t i = 0; i < cate->childrens.size(); ++i)
        EXPECT_EQ(cate->childrens[i]->finderID(), static_cast<Int>(i));
}

TEST_F(MaintenanceServiceTest, WithoutAHelperOrAReplyNothingIsPruned) {
    // The first two cases fail before a request is made, so the service answers on the caller's
    // thread with an item for every selected entry. In the last two the request went out but no
    // reply came back, so there is nothing to list and the ticks stay.
    struct Case {
        const char* name;
        bool identifier;
        bool helper;
        Proxy::Mode mode;
        bool synchronous;
        bool ok;
        bool listsEveryItem;
        Int selectedState;
    };
    for (const Case& c : std::vector<Case>{
             {"no helper", true, false, Proxy::Mode::answer, true, false, true, 0},
             {"no bundle identifier", false, true, Proxy::Mode::answer, true, false, true, 0},
             {"reply block dropped", true, true, Proxy::Mode::drop, false, false, false, 1},
             {"message failed", true, true, Proxy::Mode::fail, false, false, false, 1},
         }) {
        SCOPED_TRACE(c.name);
        setBundleIdentifier(c.identifier ? std::optional<std::string>("com.example.Cleaner")
                                         : std::nullopt);
        // Set again in every round, because the client is shared and an earlier case may have made
        // it refuse.
        if (c.helper)
            client_->give(proxy_);
        else
            client_->refuse("installation refused");
        proxy_->setMode(c.mode);
        // The proxy keeps its requests across the cases, so each case counts from here.
        const size_t requestsBefore = proxy_->requests().size();
        auto a = entry("/Library/Spotlight/A.mdimporter", 1);
        auto b = entry("/Library/Spotlight/B.mdimporter", 1);
        auto cate = category({a, b});
        ExtensionDone done;
        MaintenanceService::shard()->cleanExtensionCategory(
            {cate}, [&](bool ok, auto items) { done.set(ok, items); });
        // Works for both kinds of case: a completion that already ran inside the call satisfies it
        // at once.
        ASSERT_TRUE(done.wait());
        if (c.synchronous) {
            EXPECT_EQ(done.thread(), std::this_thread::get_id());
        }
        EXPECT_EQ(done.calls(), 1);
        auto [ok, items] = done.values();
        EXPECT_EQ(ok, c.ok);
        auto got = itemsOf(items);
        std::sort(got.begin(), got.end());
        if (c.listsEveryItem) {
            EXPECT_EQ(got, (std::vector<std::tuple<std::string, Int, std::string>>{
                               {"/Library/Spotlight/A.mdimporter", 3, "Privilege Install Fail!"},
                               {"/Library/Spotlight/B.mdimporter", 3, "Privilege Install Fail!"}}));
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(cate->childrens, (Entries{a, b}));
        // Follows from the list: an entry named with status 3 is unticked, and an entry nobody
        // reported on keeps state 1.
        EXPECT_EQ(a->state, c.selectedState);
        // A dropped or failed message was still sent and counts as one request; without a helper
        // or an identifier there is none.
        EXPECT_EQ(proxy_->requests().size() - requestsBefore, c.helper && c.identifier ? 1u : 0u);
    }
    // Four cases but three askings: the service name is made from the bundle identifier, so
    // without one the service gives up before it reaches the client.
    EXPECT_EQ(client_->asked().size(), 3u) << "no service name, no helper asked for";
}

// Z is given before A, so the items show that the caller's order is kept and not sorted; this is
// why the list is compared without sorting.
TEST_F(MaintenanceServiceTest, DirectRemovalWithoutAHelperReportsEveryPathInOrder) {
    client_->refuse(std::nullopt);
    ExtensionDone done;
    std::vector<URL> paths = {URL::fileURLWithPath("/Library/Spotlight/Z.mdimporter"),
                              URL::fileURLWithPath("/Library/Spotlight/A.mdimporter")};
    for (const auto& url : paths) plugin(url.path());
    MaintenanceService::shard()->cleanExtensions(paths,
                                                 [&](bool ok, auto items) { done.set(ok, items); });
    ASSERT_EQ(done.calls(), 1) << "before the call returns";
    auto [ok, items] = done.values();
    EXPECT_FALSE(ok);
    EXPECT_EQ(itemsOf(items),
              (std::vector<std::tuple<std::string, Int, std::string>>{
                  {"/Library/Spotlight/Z.mdimporter", 3, "Privilege Install Fail!"},
                  {"/Library/Spotlight/A.mdimporter", 3, "Privilege Install Fail!"}}));
    // The failure is reported by the service itself, with no message sent through the proxy.
    EXPECT_TRUE(proxy_->requests().empty());
}

// The target is the same item in the twin folder: " Disabled" is added to a folder name that lacks
// it and taken out where it occurs, even in the middle or twice. If the name is taken, a counter
// goes in front: with Foo and 0Foo there, the next try is 1Foo.
TEST_F(MaintenanceServiceTest, SwitchTargetsTheTwinUnderTheFirstFreeName) {
    struct Case {
        const char* source;
        std::vector<std::string> taken;
        const char* target;
    };
    for (const Case& c : std::vector<Case>{
             {"/Library/Spotlight/Foo.mdimporter",
              {},
              "/Library/Spotlight Disabled/Foo.mdimporter"},
             {"/Library/Spotlight/Foo.mdimporter",
              {"/Library/Spotlight Disabled/Foo.mdimporter",
               "/Library/Spotlight Disabled/0Foo.mdimporter"},
              "/Library/Spotlight Disabled/1Foo.mdimporter"},
             {"/Library/Internet Plug-Ins Disabled/Bar.plugin",
              {},
              "/Library/Internet Plug-Ins/Bar.plugin"},
             {"/Library/Tools Disabled Old/T.plugin", {}, "/Library/Tools Old/T.plugin"},
             {"/Library/A Disabled B Disabled/T.plugin", {}, "/Library/A B/T.plugin"},
         }) {
        SCOPED_TRACE(c.source);
        for (const auto& t : c.taken) plugin(t);
        auto target = MaintenanceService::switchTarget(URL::fileURLWithPath(c.source));
        ASSERT_TRUE(target);
        EXPECT_EQ(target->path(), c.target);
        // Clears the names this case took, so that they do not push a later case on to another
        // digit.
        for (const auto& t : c.taken) root().remove(t);
    }
    // A dangling link holds its name.
    mkdir("/Library/Spotlight Disabled");
    // The link's target does not exist, so a check that follows links would find nothing and call
    // the name free. The link itself occupies it, and the answer moves on to 0Foo.
    symlink("/Library/Spotlight Disabled/Foo.mdimporter", "/nowhere");
    auto target =
        MaintenanceService::switchTarget(URL::fileURLWithPath("/Library/Spotlight/Foo.mdimporter"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path(), "/Library/Spotlight Disabled/0Foo.mdimporter");
}

// A name that cannot be looked at is neither free nor taken: the switch ends at once with the
// reason, and nothing goes to the helper.
TEST_F(MaintenanceServiceTest, SwitchEndsWhenATwinNameCannotBeChecked) {
    // The ending has 11 characters, so 244 letters fill the name up to 255, a common limit for one
    // path component. The name itself can exist, but putting 0 in front makes 256, which cannot be
    // looked up.
    const std::string longName = std::string(255 - std::strlen(".mdimporter"), 'n') + ".mdimporter";
    auto files = std::make_shared<testsupport::FaultFileManager>();
    struct Case {
        const char* name;
        std::string source;
        // Run inside the loop after the source is laid out, so the obstacles of one case are not
        // there while an earlier one is checked.
        std::function<void()> arrange;
        const char* why;  // a part of the reason
    };
    const std::vector<Case> cases = {
        {"no search right on the twin", "/Library/Spotlight/Foo.mdimporter",
         [&] { files->failAttributes("/Library/Spotlight Disabled/Foo.mdimporter"); },
         "Spotlight Disabled/Foo.mdimporter"},
        {"the next name is too long", "/Library/Spotlight/" + longName,
         [&] { plugin("/Library/Spotlight Disabled/" + longName); }, "0nnn"},
        {"the twin is a loop of links", "/Library/PreferencePanes/Pane.prefPane",
         [&] {
             // Each link points at the other, so looking up anything below the twin folder never
             // reaches a real folder and ends in an error, not in "not found".
             symlink("/Library/PreferencePanes Disabled", "/Library/PreferencePanes Loop");
             symlink("/Library/PreferencePanes Loop", "/Library/PreferencePanes Disabled");
         },
         "PreferencePanes Disabled"},
        {"every name up to the bound is taken", "/Library/Internet Plug-Ins/P.plugin",
         [&] {
             // Takes the plain name and then all the numbered ones from 0 to switchNameBound - 1,
             // so the search runs out of names instead of going on for ever.
             writeFile("/Library/Internet Plug-Ins Disabled/P.plugin", "");
             for (Int i = 0; i < MaintenanceService::switchNameBound; ++i)
                 writeFile("/Library/Internet Plug-Ins Disabled/" + std::to_string(i) + "P.plugin",
                           "");
         },
         "no free name"},
    };
    // Replaces the process-wide file manager, so that the service's checks go through the one that
    // can be told to fail; the last line of the test takes it out again.
    tessaly::setFileManager(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin(c.source);
        c.arrange();
        std::string why;
        // The reason is wanted along with the empty result, and must name the path or cause that
        // stopped the search.
        EXPECT_FALSE(MaintenanceService::switchTarget(URL::fileURLWithPath(c.source), &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;

        auto e = entry(c.source, 0);
        const size_t sent = proxy_->requests().size();
        ExtensionDone done;
        MaintenanceService::shard()->moveExtensionCategory(
            e, [&](bool ok, auto items) { done.set(ok, items); });
        ASSERT_EQ(done.calls(), 1) << "before the call returns";
        // The move works out the target itself, meets the same obstacle and passes the same reason
        // on as an item with status 6 under the source path.
        EXPECT_EQ(itemsOf(std::get<1>(done.values())),
                  (std::vector<std::tuple<std::string, Int, std::string>>{{c.source, 6, why}}));
        EXPECT_FALSE(std::get<0>(done.values()));
        // Compared with the count taken before the call: with no target there is nothing to send.
        // The entry keeps its old path too.
        EXPECT_EQ(proxy_->requests().size(), sent);
        EXPECT_EQ(e->url.path(), c.source);
    }
    tessaly::setFileManager(nullptr);
}

// Three outcomes follow each other on one entry, so each part starts from the state the former
// left: first a success that switches it off, then a reported failure, then no usable connection.
TEST_F(MaintenanceServiceTest, MoveUpdatesTheEntryAfterSuccessOnly) {
    auto foo = entry("/Library/Spotlight/Foo.mdimporter", 0);
    proxy_->setMode(Proxy::Mode::answerFromThread);
    ExtensionDone off;
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, auto items) { off.set(ok, items); });
    ASSERT_TRUE(off.wait());
    EXPECT_EQ(off.values(), std::make_tuple(true, std::vector<ExtensionFinishItem>{}));
    EXPECT_EQ(off.thread(), proxy_->answerThread());
    // The path and the switch text change together; if one lagged behind, the list would show the
    // wrong state for the plug-in. The number and the tick are left alone.
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight Disabled/Foo.mdimporter");
    EXPECT_EQ(std::any_cast<std::string>(foo->attachInformation), "Close");
    EXPECT_EQ(foo->finderID(), 0);
    EXPECT_EQ(foo->state, 0);

    // Switching on again fails: nothing changes and the items pass on.
    PlistDict result;
    // The reply names the item by the path it had when the request was made, which after the first
    // move is the one in the twin folder.
    result.set("/Library/Spotlight Disabled/Foo.mdimporter",
               itemResult(PlistValue(6), PlistValue("File exists")));
    // Back to answering inside the call, so the next completion can be read without waiting.
    proxy_->setMode(Proxy::Mode::answer);
    proxy_->setAnswer(false, result);
    ExtensionDone on;
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, auto items) { on.set(ok, items); });
    ASSERT_EQ(on.calls(), 1);
    EXPECT_FALSE(std::get<0>(on.values()));
    EXPECT_EQ(itemsOf(std::get<1>(on.values())),
              (std::vector<std::tuple<std::string, Int, std::string>>{
                  {"/Library/Spotlight Disabled/Foo.mdimporter", 6, "File exists"}}));
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight Disabled/Foo.mdimporter");
    EXPECT_EQ(std::any_cast<std::string>(foo->attachInformation), "Close");
    // The way back goes from the twin to the plain folder, and the request still carries the
    // entry's record, although the entry has moved since it was made.
    PlistDict to;
    to.set(platform::kScanRecordKey, platform::scanRecordToPlist(foo->scanRecord));
    to.set("ToPath", "/Library/Spotlight/Foo.mdimporter");
    // find gives a null pointer when the path is missing; the fallback to an empty value makes
    // that a failed comparison and not a crash.
    EXPECT_EQ(PlistValue(proxy_->requests().back().eventDict.find(
                             "/Library/Spotlight Disabled/Foo.mdimporter")
                             ? *proxy_->requests().back().eventDict.find(
                                   "/Library/Spotlight Disabled/Foo.mdimporter")
                             : PlistValue()),
              PlistValue(to));

    // Without a helper, or when the connection breaks, nothing moves.
    proxy_->setMode(Proxy::Mode::drop);
    ExtensionDone broken;
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, auto items) { broken.set(ok, items); });
    ASSERT_TRUE(broken.wait());
    // A lost reply says nothing about single items, so the result is a plain failure with an empty
    // list.
    EXPECT_EQ(broken.values(), std::make_tuple(false, std::vector<ExtensionFinishItem>{}));
    client_->refuse(std::nullopt);
    ExtensionDone none;
    // This form takes source, target and entry directly, so no target is searched for; the missing
    // helper is then reported with status 3, as for a removal.
    MaintenanceService::shard()->moveExtension(
        {{foo->url, URL::fileURLWithPath("/Library/Spotlight/Foo.mdimporter"), foo}},
        [&](bool ok, auto items) { none.set(ok, items); });
    ASSERT_EQ(none.calls(), 1) << "before the call returns";
    EXPECT_EQ(itemsOf(std::get<1>(none.values())),
              (std::vector<std::tuple<std::string, Int, std::string>>{
                  {"/Library/Spotlight Disabled/Foo.mdimporter", 3, "Privilege Install Fail!"}}));
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight Disabled/Foo.mdimporter");
}

// A scanned plug-in's move carries its record, so it goes only to a helper that checks it: an
// older one would move whatever lies at the path. A path given without an entry is the user's
// own and goes to any helper, without a record.
TEST_F(MaintenanceServiceTest, AScannedPluginMovesOnlyThroughAHelperThatChecksItsRecord) {
    auto foo = entry("/Library/Spotlight/Foo.mdimporter", 0);
    // The helper is there and would answer, so the refusal below comes from its version alone.
    proxy_->setVersion("1.2.0");
    ExtensionDone refused;
    MaintenanceService::shard()->moveExtensionCategory(
        foo, [&](bool ok, auto items) { refused.set(ok, items); });
    ASSERT_EQ(refused.calls(), 1);
    EXPECT_FALSE(std::get<0>(refused.values()));
    EXPECT_EQ(itemsOf(std::get<1>(refused.values())),
              (std::vector<std::tuple<std::string, Int, std::string>>{
                  {"/Library/Spotlight/Foo.mdimporter", 6,
                   "the privileged helper (version 1.2.0) does not check the scan's records"}}));
    // The service decides before sending; the helper never sees the path, and the entry stays as
    // it was.
    EXPECT_TRUE(proxy_->requests().empty());
    EXPECT_EQ(foo->url.path(), "/Library/Spotlight/Foo.mdimporter");

    ExtensionDone named;
    const URL source = URL::fileURLWithPath("/Library/Spotlight/Bar.mdimporter");
    const URL target = URL::fileURLWithPath("/Library/Spotlight Disabled/Bar.mdimporter");
    // The null entry marks the path as given by the user. The helper's version is still 1.2.0
    // here, and this move goes through all the same.
    MaintenanceService::shard()->moveExtension(
        {{source, target, nullptr}}, [&](bool ok, auto items) { named.set(ok, items); });
    ASSERT_EQ(named.calls(), 1);
    const auto requests = proxy_->requests();
    ASSERT_EQ(requests.size(), 1u);
    PlistDict to;
    // This key stands where a scanned plug-in would have its record, so the helper can tell which
    // of the two kinds of path it is given.
    to.set(platform::kNamedByUserKey, true);
    to.set("ToPath", target.path());
    const PlistValue* sent = requests.back().eventDict.find(source.path());
    EXPECT_EQ(sent ? *sent : PlistValue(), PlistValue(to));

    // A scanned plug-in whose record is empty is not sent as the user's path: it fails, and a
    // request with nothing else to move is never made.
    proxy_->setVersion(tessaly::birthTimeHelperVersion);
    // With the version raised, the helper is accepted for scanned plug-ins, which leaves the empty
    // record as the one reason to fail.
    auto unrecorded = entry("/Library/Spotlight/Baz.mdimporter", 1);
    unrecorded->scanRecord = platform::ScanRecord();
    ExtensionDone empty;
    MaintenanceService::shard()->moveExtensionCategory(
        unrecorded, [&](bool ok, auto items) { empty.set(ok, items); });
    ASSERT_EQ(empty.calls(), 1);
    EXPECT_FALSE(std::get<0>(empty.values()));
    EXPECT_EQ(itemsOf(std::get<1>(empty.values())),
              (std::vector<std::tuple<std::string, Int, std::string>>{
                  {"/Library/Spotlight/Baz.mdimporter", 6,
                   "/Library/Spotlight/Baz.mdimporter has no record of the scan"}}));
    // The one request is still the move of Bar from above.
    EXPECT_EQ(proxy_->requests().size(), 1u);
}

// Runs the helper tool scan against a scripted application query and small application bundles
// that hold no more than an identifier.
class HelperToolTest : public MaintenanceFixture {
  protected:
    void app(const std::string& path, const std::string& identifier) {
        writeFile(path + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" +
                      identifier + "</string></dict></plist>");
    }
    // The script answers only when called with exactly one argument, the expected query, and
    // otherwise exits with 1, so a changed query shows up as an empty result. The lines are put in
    // single quotes for the shell and so must not contain one.
    void mdfind(const std::vector<std::string>& lines) {
        std::string script =
            "[ \"$#\" = 1 ] && [ \"$1\" = "
            "kMDItemContentType=com.apple.application-bundle ] || exit 1\n";
        for (const auto& l : lines) script += "echo '" + l + "'\n";
        writeTool("/usr/bin/mdfind", script);
    }
    // The scan reports from a thread of its own, so the result is waited for before it is copied
    // out. The callback holds a reference to the local Completion, which therefore must not go out
    // of scope earlier.
    MaintenanceService::HelperToolResult scanTools() {
        Completion<MaintenanceService::HelperToolResult> done;
        MaintenanceService::shard()->scanHelperTool(
            [&](const MaintenanceService::HelperToolResult& r) { done.set(r); });
        EXPECT_TRUE(done.wait());
        EXPECT_NE(done.thread(), std::this_thread::get_id());
        return std::get<0>(done.values());
    }
    // A key is made when its first path is added, so an identifier with an empty list would not
    // appear in the output. The order of the paths within a key is kept, and the test below
    // compares it.
    static std::map<std::string, std::vector<std::string>> paths(
        const MaintenanceService::HelperToolResult& r) {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& [k, v] : r)
            for (const auto& u : v) out[k].push_back(u.path());
        return out;
    }
};

// The result is keyed by the application's identifier, and its paths come in the order tool,
// application, launchd list. A tool belongs to an application when its name begins with that
// identifier, as com.example.foo.helper does with com.example.foo.
TEST_F(HelperToolTest, ToolsAreTiedToTheirApplicationAndLaunchdList) {
    writeFile("/Library/PrivilegedHelperTools/com.example.foo.helper", "tool");
    // The same list lies in both folders, and the one from the " Disabled" folder is what the
    // result shows.
    writeFile("/Library/LaunchDaemons/com.example.foo.helper.plist", "<plist/>");
    writeFile("/Library/LaunchDaemons Disabled/com.example.foo.helper.plist", "<plist/>");
    writeFile("/Library/PrivilegedHelperTools Disabled/com.example.bar.helper", "tool");
    // These three must leave no trace: a tool whose application is not installed, a hidden file,
    // and a file beside the launchd lists that lacks the .plist ending.
    writeFile("/Library/PrivilegedHelperTools/com.example.orphan.helper", "tool");
    writeFile("/Library/PrivilegedHelperTools/.com.example.foo.hidden", "tool");
    writeFile("/Library/LaunchDaemons/com.example.bar.helper.txt", "not a list");
    // Two copies share one identifier. The query names the user's copy first, yet the one in
    // /Applications is reported.
    app("/Users/alice/Applications/Foo.app", "com.example.foo");
    app("/Applications/Foo.app", "com.example.foo");
    app("/Applications/Bar.app", "com.example.bar");
    // Has no Info.plist and so no identifier to match; like the line that is not a path, it is
    // passed over without ending the scan.
    mkdir("/Applications/NoBundle.app");
    mdfind({"/Users/alice/Applications/Foo.app", "/Applications/Foo.app", "/Applications/Bar.app",
            "/Applications/NoBundle.app", "not a path"});
    // Bar has two paths and not three, since no launchd list matches it: a tool is reported even
    // without one.
    EXPECT_EQ(
        paths(scanTools()),
        (std::map<std::string, std::vector<std::string>>{
            {"com.example.foo",
             {"/Library/PrivilegedHelperTools/com.example.foo.helper", "/Applications/Foo.app",
              "/Library/LaunchDaemons Disabled/com.example.foo.helper.plist"}},
            {"com.example.bar",
             {"/Library/PrivilegedHelperTools Disabled/com.example.bar.helper",
              "/Applications/Bar.app"}}}));

    // Without an application query nothing is installed.
    root().remove("/usr/bin/mdfind");
    // The tools are still on disk, but with no known application there is nothing to tie them to,
    // and the scan still calls its completion.
    EXPECT_TRUE(scanTools().empty());
}

}  // namespace
}  // namespace maintenancetest
