// tessaly-host run as a program over a fixture tree, its totals checked against du.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/System/UserIdentity.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/BrowserStores.h"
#include "tests/support/PermissionStores.h"
#include "tests/support/RecentItemStores.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SafariStores.h"
#include "tests/support/Signal.h"
#include "tests/support/SqliteDatabase.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"
#include "tests/support/BuildPaths.h"

// Runs the tessaly-host program over a temporary root folder and checks its exit status, its JSON
// or summary, its error lines and what is left on disk. Fixtures are written at logical paths such
// as /Users/alice, host() turns those into real paths below the root, and the JSON speaks of
// logical paths again. System tools the program would start are replaced by small shell scripts
// written under the same root. The fixture's helpers run the program as alice; tests that need
// another account, a terminal or no user build their own argument list. Steps within a test are
// ordered: a clean changes the tree that the next run sees.
extern char** environ;

namespace {

using Json = nlohmann::json;

using Outcome = testsupport::ProgramOutcome;

Outcome run(const std::vector<std::string>& argv) {
    return testsupport::runProgram(argv);
}

const std::string kHost = testsupport::binaryDir() + "/tessaly-host";

// The base fixture supplies root(), host() and the file writers; this class adds the ways to run
// the program and an independent measure of a tree by du. Tests compare the program's figures with
// that measure, so a fixture can change without expected sizes being worked out again by hand.
class TessalyHostTest : public testsupport::TempRootTest {
  protected:
    // The root and user options go before the caller's arguments, so a test can start its list
    // with further global options such as --bundle or --tool-deadline. A --user among them would
    // be the second one and is refused as given twice; tests for other accounts therefore call
    // run() with a list of their own.
    Outcome runHost(std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", "alice"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // Serves cleans and dry runs as well as scans: whatever the command, it must end with status 0
    // and print one JSON value. Both checks are EXPECT because a function that returns a value
    // cannot use ASSERT, so after a failure the caller still gets whatever was parsed.
    Json scan(const std::vector<std::string>& args) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The last argument turns parse exceptions off: text that is not JSON gives a discarded
        // value, which the next check reports together with the output, instead of an exception
        // that would hide it.
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }

    // du's apparent size of every non-folder item below a logical folder, by logical path.
    std::map<std::string, long long> duFiles(const std::string& logical) {
        std::map<std::string, long long> sizes;
        // The -b option makes du count bytes of content, not disk blocks, so a sparse file counts
        // at its full length; -a adds a line for each file beside those for folders. The path
        // handed over is the real one, and the result is turned back into logical paths below.
        Outcome r = run({"/usr/bin/du", "-ab", "--apparent-size", host(logical)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        const std::string prefix = root().hostRoot();
        while (std::getline(lines, line)) {
            // A line of du is the size, a tab and the path. Cutting at the first tab keeps a path
            // that holds a tab itself whole, but a line break in a name would split the entry in
            // two, so fixtures measured here must not use one.
            size_t tab = line.find('\t');
            std::string path = line.substr(tab + 1);
            struct stat st;
            // The folder lines are dropped because du's figure for a folder includes the folder's
            // own size, which the program's totals leave out. With lstat a link to a folder is not
            // taken for a folder: it stays in the map with the size of the link itself.
            if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            // Removing the root's prefix gives the logical path, so the keys can be compared with
            // the paths the program reports.
            sizes[path.substr(prefix.size())] = std::stoll(line.substr(0, tab));
        }
        return sizes;
    }

    // Adds up the files anywhere below a folder. The slash added to the folder's name keeps
    // neighbours apart: for "/a/Foo" the file "/a/Foo/x" counts and "/a/Foobar/x" does not. An
    // empty folder, or one not in the map, gives 0.
    static long long below(const std::map<std::string, long long>& sizes, const std::string& dir) {
        long long sum = 0;
        for (auto& [path, size] : sizes)
            if (path.rfind(dir + "/", 0) == 0) sum += size;
        return sum;
    }
};

}  // namespace

// Compares the trash scan with du three ways: the overall figure, the category's size and the size
// of each top entry. The fixture mixes nested folders, a hidden file, a bundle, a huge sparse file
// and a link, so an item that is skipped or followed wrongly shows up as a difference.
TEST_F(TessalyHostTest, TrashTotalsAgreeWithDu) {
    const std::string trash = "/Users/alice/.Trash";
    // The sizes run from 0 (folder 0, file 0) to 439 (folder 4, file 39), and each file lies one
    // level deeper than its folder, in sub. The folder totals differ, so swapping two entries
    // would be noticed.
    for (int d = 0; d < 5; ++d)
        for (int f = 0; f < 40; ++f)
            writeFile(trash + "/Folder " + std::to_string(d) + "/sub/f" + std::to_string(f),
                      std::string(static_cast<size_t>(d * 100 + f), 'x'));
    writeFile(trash + "/report.pdf", std::string(1234, 'r'));
    writeFile(trash + "/.DS_Store", std::string(12, 'd'));
    // This is 5 × 2^30 = 5368709120 bytes, more than 32 bits can hold, so a size cut to 32 bits
    // anywhere on the way would disagree with du. The cast to a 64-bit integer comes before the
    // shift, which would overflow an int.
    writeFile(trash + "/big.iso", static_cast<std::int64_t>(5) << 30);  // sparse
    writeFile(trash + "/App.app/Contents/MacOS/app", std::string(999, 'a'));
    // The link points out of the trash. What counts is the link's own size, as duFiles measures
    // it; the documents it leads to belong to neither sum.
    symlink(trash + "/link", "/Users/alice/Documents");

    Json j = scan({"scan", "trash", "--feature", "4"});
    auto du = duFiles(trash);
    long long duTotal = 0;
    for (auto& [path, size] : du) duTotal += size;

    EXPECT_EQ(j["done"].get<long long>(), duTotal);
    const Json& category = j["feature"]["categoryInfo"][0];
    EXPECT_EQ(category["size"].get<long long>(), duTotal);
    // Five numbered folders, report.pdf, .DS_Store, big.iso, App.app and the link make ten top
    // entries. This is an ASSERT because the loop below would pass without checking anything if
    // the list were empty.
    ASSERT_EQ(category["childrens"].size(), 10u);
    for (const Json& e : category["childrens"]) {
        std::string url = e["url"].get<std::string>();
        std::string path = url.substr(std::string("file://").size());
        if (path.back() == '/') path.pop_back();
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            // Decodes one escape: in "Folder%200" the two digits after the percent sign are "20",
            // which is 0x20, a space. The index then skips both digits and the loop moves on to
            // the last "0", giving "Folder 0". An escape needs two characters after it, hence the
            // bound.
            if (path[i] == '%' && i + 2 < path.size()) {
                decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += path[i];
            }
        }
        // The du map holds no folders, so a path found there is a file or link and is compared
        // directly; a path not found is taken as a folder and compared with the sum of the files
        // below it.
        long long expected = du.count(decoded) ? du.at(decoded) : below(du, decoded);
        EXPECT_EQ(e["size"].get<long long>(), expected) << decoded;
        EXPECT_FALSE(e["canDelete"].get<bool>());
    }
    EXPECT_TRUE(j["singleDone"].empty());
    ASSERT_FALSE(j["percent"].empty());
    EXPECT_EQ(j["percent"].back().get<double>(), 1.0);
    EXPECT_EQ(j["stopped"], false);
}

// Checks which mail files count as attachments. The 100 files have sizes b × 50 + f + 1, from 1 to
// 175 bytes, and sum to 8800: 7500 from the b part and 1300 from the rest.
TEST_F(TessalyHostTest, MailTotalsAgreeWithDuOverTheAttachments) {
    const std::string mail = "/Users/alice/Library/Mail";
    for (int b = 0; b < 4; ++b)
        for (int f = 0; f < 25; ++f)
            writeFile(mail + "/V9/Box" + std::to_string(b) + ".mbox/Attachments/" +
                          std::to_string(f) + "/part" + std::to_string(f) + ".bin",
                      std::string(static_cast<size_t>(b * 50 + f + 1), 'm'));
    // Neither this message nor the file on the next line may be counted. The second one does lie
    // in a folder called Attachments, but directly in it, without the numbered folder in between
    // that the 100 others have.
    writeFile(mail + "/V9/Box0.mbox/Messages/1.emlx", std::string(500, 'e'));
    writeFile(mail + "/V9/Attachments/shallow.pdf", std::string(500, 's'));

    Json j = scan({"scan", "mail", "--feature", "1"});
    long long duAttachments = 0;
    // The expected sum is picked out of du's list by path. Looking for "/Attachments/" alone would
    // let the shallow file in, so it is excluded by name.
    for (auto& [path, size] : duFiles(mail))
        if (path.find("/Attachments/") != std::string::npos &&
            path.find("shallow") == std::string::npos)
            duAttachments += size;
    // For this scanner "done" is an object with one result for each category, under its index
    // written as a string; for the trash it is a plain number.
    const Json& first = j["done"]["0"];
    EXPECT_EQ(first["totals"]["fileSize"].get<long long>(), duAttachments);
    EXPECT_EQ(first["totals"]["fileNumber"].get<long long>(), 100);
    EXPECT_EQ(first["entries"].size(), 100u);
    EXPECT_TRUE(j["done"]["1"]["entries"].empty());
    ASSERT_EQ(j["singleDone"].size(), 2u);
    // The entry is looked up by its index, so the order in which the categories finished does not
    // matter. The starting value of -1 cannot be a size, so a missing entry fails the comparison
    // instead of passing as 0.
    long long single0 = -1;
    for (const Json& s : j["singleDone"])
        if (s["index"] == 0) single0 = s["size"].get<long long>();
    EXPECT_EQ(single0, duAttachments);
}

// A stopped scan says so, in the JSON and the summary; one that does not honour a stop runs to
// its end and is not stopped.
TEST_F(TessalyHostTest, StoppedScanStillPrintsItsCompletion) {
    for (int f = 0; f < 50; ++f) writeFile("/Users/alice/.Trash/f" + std::to_string(f), "data");
    // A stop at 0 asks the scan to end at once. It must still deliver its total and a last
    // progress value of 1.0, or whoever waits for the completion would be left waiting.
    Json j = scan({"scan", "trash", "--feature", "4", "--stop-after", "0"});
    EXPECT_TRUE(j["done"].is_number());
    ASSERT_FALSE(j["percent"].empty());
    EXPECT_EQ(j["percent"].back().get<double>(), 1.0);
    EXPECT_EQ(j["stopped"], true);
    Outcome summary =
        runHost({"scan", "trash", "--feature", "4", "--stop-after", "0", "--summary"});
    EXPECT_NE(summary.out.find("\n  stopped: what the scan found before it was stopped\n"),
              std::string::npos)
        << summary.out;
    EXPECT_EQ(scan({"scan", "trash", "--feature", "4"})["stopped"], false);

    // An empty profile folder is enough for Chrome to appear among the privacy categories, so the
    // privacy run below has a browser to go through.
    mkdir("/Users/alice/Library/Application Support/Google/Chrome/Default");
    for (const char* scanner : {"large-old", "privacy"}) {
        // The feature number has to belong to the scanner, or the command is refused: 5 goes with
        // large-old and 9 with privacy. The first letter is enough to tell the two apart.
        Json whole = scan(
            {"scan", scanner, "--feature", scanner[0] == 'l' ? "5" : "9", "--stop-after", "0"});
        EXPECT_EQ(whole["stopped"], false) << scanner;
    }
}

// The order of the categories matters beyond display: the --select-id option used by the privacy
// cleans counts categories from 0 in this order. Firefox has no profile here and is not listed, so
// the later categories move up by one place.
TEST_F(TessalyHostTest, PrivacyScanPrintsItsCategoriesInOrder) {
    mkdir("/Users/alice/Library/Application Support/Google/Chrome/Default");
    Json j = scan({"scan", "privacy", "--feature", "9"});
    std::vector<std::string> titles;
    for (const Json& c : j["feature"]["categoryInfo"]) titles.push_back(c["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Safari", "Chrome", "Recent Item",
                                                "Application Permissions"}));
    EXPECT_EQ(j["done"], 0);
    EXPECT_TRUE(j["singleDone"].empty());
    ASSERT_FALSE(j["percent"].empty());
    EXPECT_EQ(j["percent"].back().get<double>(), 1.0);
}

// Goes through a Safari clean in steps that build on each other: a dry run, single rows, a whole
// group, then arguments that must be refused. The session file serves as a control: it is ticked
// in the dry run alone and has to survive to the end.
TEST_F(TessalyHostTest, PrivacyCleanRemovesTheTickedSafariTraces) {
    testsupport::makeSampleSafariHistory(home());
    // Two downloads are written so that removing the first leaves one behind. An empty list
    // afterwards would mean the clean had taken the whole group and not just the ticked row.
    platform::PlistArray downloads;
    for (const char* id : {"D1", "D2"})
        downloads.push_back(testsupport::downloadEntry(
            id, "/Users/alice/Downloads/" + std::string(id), std::nullopt));
    testsupport::writeSafariDownloads(home(), downloads, platform::PlistFormat::XML);
    const std::string tabs = testsupport::safariFolder(home()) + "/LastSession.plist";
    writeFile(tabs, "tabs");
    mkdir("/Users/alice/Library/Application Support/Google/Chrome/Default");
    // Queries the database anew on each call, so one helper shows the visits left after each
    // clean.
    auto visits = [&] {
        return testsupport::queryDatabase(testsupport::safariHistory(home()),
                                          "select id from history_visits order by id");
    };

    // A dry run lists what is ticked and removes nothing.
    Json dry = scan(
        {"clean", "privacy", "--yes", "--feature", "9", "--select-path", host(tabs), "--dry-run"});
    // The report has one element for each cleaner, and Chrome's is present with no rows although
    // nothing of Chrome was ticked. The test asks for at least two elements, not an exact number,
    // since further categories follow.
    ASSERT_GE(dry.size(), 2u);
    EXPECT_EQ(dry[0]["cleaner"], "cleanSafari");
    EXPECT_EQ(dry[1]["cleaner"], "cleanChrome");
    EXPECT_TRUE(dry[1]["rows"].empty());
    ASSERT_EQ(dry[0]["rows"].size(), 1u);
    EXPECT_EQ(dry[0]["rows"][0]["title"], "LastSession");
    EXPECT_TRUE(exists(tabs));

    // Safari is category 0, its visits group 0 and its downloads group 1; every delivered
    // category with a cleaner runs, in category order, Chrome's with nothing ticked.
    Json j = scan({"clean", "privacy", "--yes", "--feature", "9", "--select-id", "0/0/1",
                   "--select-id", "0/1/0"});
    ASSERT_GE(j.size(), 2u) << j.dump();
    EXPECT_EQ(j[0]["cleaner"], "cleanSafari");
    EXPECT_EQ(j[1]["cleaner"], "cleanChrome");
    EXPECT_EQ(j[1]["status"], 0);
    EXPECT_EQ(j.back()["cleaner"], "cleanApplicationPermission");
    EXPECT_EQ(j[0]["status"], 0);
    EXPECT_TRUE(j[0]["errorFiles"].empty());
    ASSERT_EQ(j[0]["categorys"].size(), 1u);
    // This refers into j, which the clean of the whole group below overwrites, so the reference
    // must not be used after that point.
    const Json& safari = j[0]["categorys"][0];
    EXPECT_EQ(safari["title"], "Safari");
    // The tree in the report shows what is left after the clean, not what was removed: the visits
    // group still has two rows, and the database below keeps two visits.
    EXPECT_EQ(safari["childrens"][0]["childrens"].size(), 2u);
    EXPECT_EQ(safari["childrens"][0]["deleteStatus"], 2);
    EXPECT_EQ(visits(), (std::vector<std::vector<std::string>>{{"20"}, {"21"}}));
    auto list = platform::readPlistFile(testsupport::safariDownloads(home()));
    ASSERT_TRUE(list && (*list)["DownloadHistory"]);
    // D1 was ticked as row 0 of the downloads group, so one of the two entries is left. The file
    // is parsed as a property list again, which also shows that the clean left it readable.
    ASSERT_EQ((*list)["DownloadHistory"]->asArray()->size(), 1u);
    EXPECT_TRUE(exists(tabs));

    // A whole group: every visit.
    j = scan({"clean", "privacy", "--yes", "--feature", "9", "--category", "Safari", "--select-id",
              "0/0"});
    EXPECT_EQ(j[0]["status"], 0);
    EXPECT_TRUE(visits().empty());

    // Each of these names something the scan did not list or mixes options that exclude each
    // other: a group that is not there, an id that is no number, one level too many, a path not in
    // the tree or not absolute, everything together with an id, and a browser without a profile.
    const std::vector<std::vector<std::string>> bad = {
        {"--select-id", "0/7"},        {"--select-id", "0/x"},
        {"--select-id", "0/0/0/0"},    {"--select-path", "/Users/alice/nothing"},
        {"--select-path", "relative"}, {"--select", "all", "--select-id", "0"},
        {"--category", "Firefox"},
    };
    for (const auto& extra : bad) {
        std::vector<std::string> args = {"clean", "privacy", "--yes", "--feature", "9"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 2) << extra[1];
        EXPECT_TRUE(r.out.empty()) << extra[1];
        // One line break in the error output means one line of explanation. Together with the
        // empty standard output this lets a script tell bad use from a report.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(exists(tabs));
}

// Here --category limits which cleaners run, yet the ids still count all listed categories. Safari
// stays number 0 although it is not cleaned, and Chrome and Firefox are 1 and 2. Numbering the ids
// among the chosen categories alone would tick the wrong rows.
TEST_F(TessalyHostTest, PrivacyCleanRemovesTheTickedChromeAndFirefoxTraces) {
    testsupport::makeSampleChrome(home());
    testsupport::makeSampleFirefox(home());
    const std::string chrome = testsupport::chromeProfile(home());
    const std::string firefox = testsupport::firefoxProfile(home());
    // Chrome is category 1 (visits 0, logins 5), Firefox 2 (visits 0, logins 6).
    Json j = scan({"clean", "privacy", "--yes", "--feature", "9", "--category", "Chrome",
                   "--category", "Firefox", "--select-id", "1/0/0", "--select-id", "1/5/1",
                   "--select-id", "2/0/0", "--select-id", "2/6/0"});
    // Two cleaners were asked for and two must report, unlike the run without --category in the
    // Safari test, where every listed category with a cleaner took part.
    ASSERT_EQ(j.size(), 2u) << j.dump();
    EXPECT_EQ(j[0]["cleaner"], "cleanChrome");
    EXPECT_EQ(j[1]["cleaner"], "cleanFirefox");
    for (const Json& run : j) {
        EXPECT_EQ(run["status"], 0);
        EXPECT_TRUE(run["errorFiles"].empty());
    }
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(testsupport::queryDatabase(chrome + "/History", "select id from visits order by id"),
              (Rows{{"31"}, {"32"}}));
    EXPECT_EQ(
        testsupport::queryDatabase(chrome + "/Login Data", "select username_value from logins"),
        Rows{{"alice"}});
    // Firefox's first visit row is one visit of page 1 (41, the later one).
    EXPECT_EQ(testsupport::queryDatabase(firefox + "/places.sqlite",
                                         "select id from moz_historyvisits order by id"),
              (Rows{{"40"}, {"42"}, {"43"}}));
    // The logins file is JSON, not a database, so the removed login is checked by searching the
    // text for its id. The comma in the search text keeps an id such as 12 from matching.
    EXPECT_EQ(read(firefox + "/logins.json").find("\"id\":1,"), std::string::npos);

    // A dry run names each ticked row by its place in the tree, its store as it is spelt on disk
    // (the scan names "/cookies" and "/login Data") and its key; a row without an address shows
    // none.
    Json dry = scan({"clean", "privacy", "--yes", "--feature", "9", "--category", "Chrome",
                     "--select-id", "1/4/1", "--select-id", "1/5/0", "--dry-run"});
    ASSERT_EQ(dry.size(), 1u) << dry.dump();
    // The expected list is put together from raw strings with the profile folder in between, and
    // the whole structure is compared. An extra field or a changed key would therefore fail too.
    // The store is given as a logical path, without the temporary root.
    EXPECT_EQ(
        dry[0]["rows"],
        Json::parse(R"([{"category":1,"group":4,"row":1,"title":".example.com",)"
                    R"("store":")" +
                    chrome +
                    R"(/Cookies","key":"13300000000000000"},)"
                    R"({"category":1,"group":5,"row":0,"title":"a.example","store":")" +
                    chrome +
                    R"(/Login Data","key":"https://a.example/login,https://a.example/,alice"}])"))
        << dry.dump();

    // A cleaner that reports a failure fails the command, after its report: the browser holds
    // History for writing (readers still read), and the rows say so.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(host(chrome + "/History").c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write reservation without changing anything. Others can still
    // read the database, so the scan finds its rows, but no second writer gets in, so the delete
    // must fail.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Outcome failed = runHost({"clean", "privacy", "--yes", "--feature", "9", "--category", "Chrome",
                              "--select-id", "1/0"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    Json report = Json::parse(failed.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << failed.out;
    // The report is still printed as JSON although the command fails: the cleaner's own status is
    // 1, and the first error entry gives the logical path of the store and the reason in words.
    EXPECT_EQ(report[0]["status"], 1);
    ASSERT_FALSE(report[0]["errorFiles"].empty());
    EXPECT_EQ(report[0]["errorFiles"][0]["deleteErrorDesc"],
              chrome + "/History is in use by another program");
    // Closing the connection ends the open transaction and with it the hold on the database, so
    // nothing stays locked when the fixture removes its folder.
    sqlite3_close_v2(writer);
}

// A store another program holds is said in the summary: it does not read as a profile without
// traces, and the other stores are read.
TEST_F(TessalyHostTest, PrivacySummarySaysWhichStoreAnotherProgramHolds) {
    testsupport::makeSampleChrome(home());
    const std::string chrome = testsupport::chromeProfile(home());
    // The lock lasts as long as this object, so it has to be made before the run and live past it.
    // Unlike the write reservation used in the clean test, it stops readers as well: the summary
    // shows no cookie rows and says why.
    testsupport::DatabaseLock lock(chrome + "/Cookies");
    Outcome r = runHost({"scan", "privacy", "--feature", "9", "--summary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Chrome / Cookies: 0 rows (" + chrome +
                         "/Cookies is in use by another program)\n"),
              std::string::npos)
        << r.out;
    // The history lies in another database of the same profile and gives its three rows, which
    // shows that one held store does not end the reading of the others.
    EXPECT_NE(r.out.find("Chrome / Visit History: 3 rows\n"), std::string::npos) << r.out;
}

// A store the scan could not read says why on its summary line: a logins file past the cap, a
// history that is not a database.
TEST_F(TessalyHostTest, PrivacySummarySaysWhyAStoreWasNotRead) {
    testsupport::makeSampleFirefox(home());
    testsupport::makeSampleChrome(home());
    const std::string logins = testsupport::firefoxProfile(home()) + "/logins.json";
    const std::string history = testsupport::chromeProfile(home()) + "/History";
    root().remove(logins);
    // The size is 210000000 bytes, shown as 210 MB, against a limit of 192 MiB, which is 201326592
    // bytes. The file is just over the limit, so a limit read as 192 MB or 192 MiB gives the same
    // refusal; the 64-bit type picks the writer that takes a length instead of content.
    writeFile(logins, std::int64_t(210000000));  // sparse: it costs no disk
    root().remove(history);
    // The real history is removed first and replaced by plain text, so the file is there and can
    // be opened, but its content is no database. The reason in the summary must say that, and not
    // that the store is empty or missing.
    writeFile(history, "not a database, but long enough to be read as one by the library");
    Outcome r = runHost({"scan", "privacy", "--feature", "9", "--summary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": 0 rows (" + logins + " is too large (210 MB, limit 192 MiB))\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Chrome / Visit History: 0 rows (" + history + " is not a database)\n"),
              std::string::npos)
        << r.out;
}

// The scan's progress timer still fires while the command pauses: what it writes must live.
TEST_F(TessalyHostTest, PrivacyCleanSurvivesItsPause) {
    testsupport::makeSampleChrome(home());
    // Nothing is ticked in either round, so the one-second pause is what the test is about. Both
    // the dry run and the real clean have to come through it and still print complete JSON.
    for (bool dryRun : {true, false}) {
        std::vector<std::string> args = {"clean", "privacy",    "--yes",  "--feature",
                                         "9",     "--category", "Chrome", "--pause-before-clean",
                                         "1"};
        if (dryRun) args.push_back("--dry-run");
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 0) << (dryRun ? "dry run " : "") << r.err;
        EXPECT_FALSE(Json::parse(r.out, nullptr, false).is_discarded()) << r.out;
    }
}

TEST_F(TessalyHostTest, PrivacyCleanTakesRecentItemsAndPermissions) {
    testsupport::writeFinderPreferences(
        root(),
        platform::PlistArray{testsupport::recentFolder("Docs"), testsupport::recentFolder("Pics")});
    testsupport::makePermissionDatabase(root(), testsupport::userPermissionDatabase(home()),
                                        {{"kTCCServiceCamera", "com.example.Notes"}});
    testsupport::makeApp(root(), "/Applications/Notes.app", "com.example.Notes", "", 1);
    testsupport::writeRecordingTool(root(), "/usr/bin/killall", "/calls");
    testsupport::writeRecordingTool(root(), "/usr/bin/tccutil", "/calls", "Successfully reset");
    // Safari 0, Recent Item 1, Application Permissions 2.
    Json j = scan({"clean", "privacy", "--yes", "--feature", "9", "--category", "Recent Item",
                   "--category", "Application Permissions", "--select-id", "1/0/1", "--select-id",
                   "2/0"});
    ASSERT_EQ(j.size(), 2u) << j.dump();
    EXPECT_EQ(j[0]["cleaner"], "cleanRecentItem");
    EXPECT_EQ(j[1]["cleaner"], "cleanApplicationPermission");
    EXPECT_EQ(j[0]["status"], 0);
    EXPECT_EQ(j[1]["status"], 0);
    // One of the two recent folders is left in the reported tree, while the permission category
    // has no children any more, as its single group was removed.
    EXPECT_EQ(j[0]["categorys"][0]["childrens"][0]["childrens"].size(), 1u);
    EXPECT_TRUE(j[1]["categorys"][0]["childrens"].empty());
    // The service is stored as kTCCServiceCamera but handed to tccutil as Camera, so the prefix
    // has to be taken off before the call.
    EXPECT_EQ(testsupport::recordedCalls(root(), "/calls"),
              (std::vector<std::string>{"Finder", "reset Camera com.example.Notes"}));
}

// `--select all` ticks every member but the original of each group (here its oldest, which is
// also its first), so every group keeps a copy; --min-size sets which files are compared. Run as
// the files' owner, so all goes in-process.
TEST_F(TessalyHostTest, DuplicatesCleanAllKeepsOneCopyPerGroup) {
    // The fixture files belong to the account running the test. If that account has no name, root
    // is used. The same name serves as the --user option and as the home folder, so the clean
    // works on files of its own user and needs no helper.
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string d = "/Users/" + me + "/Dups";
    // This hides the fixture's scan() inside the test, because that one would run the program as
    // alice. It checks the status but not the parse.
    auto scan = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", me};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return Json::parse(r.out, nullptr, false);
    };
    // Made in name order, so the copy kept is both the oldest and the first by path.
    for (const char* n : {"p1", "p2", "p3"}) writeFile(d + "/" + n, std::string(600000, 'p'));
    // Files of 3000 bytes pass a --min-size of 2 but not the default, while the 600000-byte files
    // pass both. The same tree can thus show a small pair that is found in one run and left out in
    // another.
    for (const char* n : {"q1", "q2"}) writeFile(d + "/" + n, std::string(3000, 'q'));
    Outcome bad =
        runHost({"scan", "duplicates", "--feature", "7", "--path", host(d), "--min-size", "-1"});
    // A negative size must be refused as bad use, naming the option, before any comparing starts.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--min-size"), std::string::npos) << bad.err;

    Json dry = scan({"clean", "duplicates", "--yes", "--feature", "7", "--path", host(d),
                     "--min-size", "2", "--select", "all", "--dry-run"});
    std::vector<std::string> queued;
    for (const Json& e : dry["inProcess"]) queued.push_back(e["path"].get<std::string>());
    // One member of each group is missing from the queue: p1 and q1, the oldest. With three copies
    // of p and two of q, three files are queued.
    EXPECT_EQ(queued, (std::vector<std::string>{d + "/p2", d + "/p3", d + "/q2"}));
    // The summary's reclaimable figure is what that clean frees; each group has its own size.
    Outcome summary = run({kHost, "--root", root().hostRoot(), "--user", me, "scan", "duplicates",
                           "--feature", "7", "--path", host(d), "--min-size", "2", "--summary"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    // All copies together are 3 × 600000 + 2 × 3000 = 1806000 bytes. Without one original of each
    // group it is 2 × 600000 + 3000 = 1203000, shown as 1.2 MB. The second figure is taken from
    // the dry run, so the summary and the clean have to agree.
    EXPECT_NE(summary.out.find("total: 2 groups, 1.8 MB (1806000 bytes), reclaimable: 1.2 MB (" +
                               std::to_string(dry["size"].get<long long>()) + " bytes)\n"),
              std::string::npos)
        << summary.out;
    for (const char* group : {", 1.8 MB (1800000 bytes):\n", ", 6.0 KB (6000 bytes):\n"})
        EXPECT_NE(summary.out.find(group), std::string::npos) << summary.out;
    // No group may be shown with a size of zero, which a summary reading a field the groups do not
    // fill would print.
    EXPECT_EQ(summary.out.find(" 0 B:"), std::string::npos) << summary.out;

    Json fin = scan({"clean", "duplicates", "--yes", "--feature", "7", "--path", host(d),
                     "--min-size", "2", "--select", "all"});
    EXPECT_EQ(fin["status"], 0);
    EXPECT_EQ(fin["size"], 2 * 600000 + 3000);
    EXPECT_TRUE(fin["errorFiles"].empty());
    for (const char* n : {"p1", "q1"}) EXPECT_TRUE(exists(d + "/" + n)) << n;
    for (const char* n : {"p2", "p3", "q2"}) EXPECT_FALSE(exists(d + "/" + n)) << n;
    // The default floor leaves the small pair alone.
    writeFile(d + "/q2", std::string(3000, 'q'));
    Json again = scan(
        {"clean", "duplicates", "--yes", "--feature", "7", "--path", host(d), "--select", "all"});
    EXPECT_EQ(again["size"], 0);
    EXPECT_TRUE(exists(d + "/q2"));
}

// A clean takes every setting its scan takes, and an item a scan of other settings listed is
// refused with a line naming the settings of the clean's own scan.
TEST_F(TessalyHostTest, ACleanTakesItsScansSettings) {
    const std::string d = "/Users/alice/Pictures";
    // The same picture is written twice, so the two files are similar at any threshold, and the
    // test is about the option being accepted by the clean, not about how pictures are compared.
    const auto picture = testsupport::photoLikeBitmap(96, 72, 4);
    ASSERT_TRUE(testsupport::writeImage(root(), d + "/a.png", picture, platform::ImageFormat::PNG));
    ASSERT_TRUE(testsupport::writeImage(root(), d + "/b.png", picture, platform::ImageFormat::PNG));
    writeFile(d + "/small1", std::string(3000, 's'));
    writeFile(d + "/small2", std::string(3000, 's'));
    // In process or through the helper: the files are root's.
    auto queued = [](const Json& dry) {
        // A dry run lists its items in two places, depending on who would remove them. Joining
        // both lists lets the test check what is chosen, whatever account owns the files.
        std::vector<std::string> out;
        for (const char* side : {"inProcess", "helper"})
            for (const Json& e : dry[side]) out.push_back(e["path"].get<std::string>());
        return out;
    };
    Json similar = scan({"clean", "similar", "--feature", "8", "--path", host(d), "--threshold",
                         "6", "--select-path", host(d + "/b.png"), "--dry-run"});
    EXPECT_EQ(queued(similar), (std::vector<std::string>{d + "/b.png"})) << similar;
    Outcome trash = runHost({"clean", "trash", "--feature", "4", "--threshold", "6"});
    // The option exists, but for another scanner. Ignoring it would let a user believe it had
    // taken effect, so the command is refused with the reason.
    EXPECT_EQ(trash.status, 2);
    EXPECT_NE(trash.err.find("--threshold is for the similar scanner only"), std::string::npos)
        << trash.err;
    // Listed by a scan of --min-size 2, not by the clean's of the default floor.
    Outcome floor = runHost({"clean", "duplicates", "--feature", "7", "--path", host(d),
                             "--select-path", host(d + "/small2"), "--dry-run"});
    // The file exists and would be listed with a --min-size of 2, but the clean runs its own scan
    // with the default. The error spells that default out as 512, although it was not given, so
    // the user can see which setting differs.
    EXPECT_EQ(floor.status, 2);
    EXPECT_NE(floor.err.find("no scanned entry at " + d + "/small2 in a scan with --path " + d +
                             " --min-size 512; give the clean the settings of the scan that "
                             "listed it"),
              std::string::npos)
        << floor.err;
    // The same selection with the setting added succeeds, which shows that the refusal above came
    // from the setting alone and not from the path.
    Json listed = scan({"clean", "duplicates", "--feature", "7", "--path", host(d), "--min-size",
                        "2", "--select-path", host(d + "/small2"), "--dry-run"});
    EXPECT_EQ(queued(listed), (std::vector<std::string>{d + "/small2"})) << listed;
}

// The similar scanner's summary says how many pictures gave no fingerprint.
TEST_F(TessalyHostTest, SimilarSummaryCountsThePicturesThatCouldNotBeRead) {
    const std::string d = "/Users/alice/Pictures";
    const auto picture = testsupport::photoLikeBitmap(96, 72, 4);
    ASSERT_TRUE(
        testsupport::writeImage(root(), d + "/a.jpg", picture, platform::ImageFormat::JPEG));
    ASSERT_TRUE(testsupport::writeImage(root(), d + "/b.png", picture, platform::ImageFormat::PNG));
    // Runs the scan again on each call and also checks that a group is still found, so a picture
    // that cannot be read does not cost the good ones their result. The three calls below see 0, 1
    // and 2 bad files, as each file is added in between.
    auto summary = [&] {
        Outcome r = runHost({"scan", "similar", "--feature", "8", "--path", host(d), "--summary"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  group "), std::string::npos) << r.out;
        return r.out;
    };
    EXPECT_EQ(summary().find("could not be read"), std::string::npos);
    // The name promises a picture but the content is text. The second bad file, further down, is
    // the first half of a real PNG: it starts correctly and breaks off, so the failure comes while
    // decoding and not while recognising the format.
    writeFile(d + "/notes.jpg", "not a picture");
    EXPECT_NE(summary().find("  1 picture could not be read\n"), std::string::npos);
    const std::string png = testsupport::encoded(picture, platform::ImageFormat::PNG);
    writeFile(d + "/cut.png", png.substr(0, png.size() / 2));
    EXPECT_NE(summary().find("  2 pictures could not be read\n"), std::string::npos);
}

// One application is installed twice under the same identifier. The one in /Applications must be
// the entry, and the one in the home folder must hang below it as a copy, not appear as a second
// application.
TEST_F(TessalyHostTest, UninstallerListsApplicationsWithTheirCopies) {
    testsupport::makeApp(root(), "/Applications/Foo.app", "com.example.foo", "Foo", 10);
    testsupport::makeApp(root(), "/Users/alice/Applications/Foo.app", "com.example.foo", "Foo", 10);
    // This third bundle must not be listed: the check below expects a single application.
    testsupport::makeApp(root(), "/Applications/Safari.app", "com.apple.Safari", "", 10);
    // The script under the root answers in place of Spotlight's search tool, so the result does
    // not depend on the machine the test runs on.
    writeTool("/usr/bin/mdfind", "echo /Users/alice/Applications/Foo.app\n");
    Json j = scan({"scan", "uninstaller", "--feature", "11"});
    const Json& apps = j["feature"]["categoryInfo"][0]["childrenCateogry"];
    ASSERT_EQ(apps.size(), 1u) << apps;
    EXPECT_EQ(apps[0]["title"], "Foo");
    EXPECT_EQ(apps[0]["urls"], Json::array({"file:///Applications/Foo.app/"}));
    ASSERT_EQ(apps[0]["childrenCateogry"].size(), 1u);
    EXPECT_EQ(apps[0]["childrenCateogry"][0]["levelInt"], 2);
    EXPECT_EQ(j["done"], 0);
    // The whole list of progress values is compared: two steps, ending at 1.0.
    EXPECT_EQ(j["percent"], Json::array({0.5, 1.0}));

    Outcome r = runHost({"scan", "uninstaller", "--feature", "11", "--summary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("      Foo: /Applications/Foo.app (1 copy)\n"
                         "        copy: /Users/alice/Applications/Foo.app\n"),
              std::string::npos)
        << r.out;
}

// Related files, unused applications and leftovers, then the clean of one application, run as
// the account that owns the files (so everything goes in-process).
TEST_F(TessalyHostTest, UninstallerRelatedFilesLeftoversAndClean) {
    // The account that runs the test is the owner of the fixture files, so its name is used for
    // the home folder and for --user alike.
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string lib = "/Users/" + me + "/Library";
    testsupport::makeApp(root(), "/Applications/Foo.app", "com.example.foo", "Foo", 10);
    // The identifier com.example.foobar begins with com.example.foo. The files of the second
    // application must stay out of the first one's related files, and out of its clean, so a match
    // on the mere beginning would be caught here.
    testsupport::makeApp(root(), "/Applications/Foobar.app", "com.example.foobar", "Foobar", 10);
    writeFile(lib + "/Preferences/com.example.foo.plist", "foo");
    writeFile(lib + "/Preferences/com.example.foobar.plist", "bar");
    writeFile(lib + "/Preferences/net.example.gone.plist", "gone");
    writeTool("/usr/bin/mdfind", "echo /Applications/Foo.app\n");
    writeTool("/usr/bin/mdls",
              "case \"$1\" in */Foobar.app) echo 'kMDItemLastUsedDate = 2024-01-01' ;; esac\n");
    // Runs the program as the files' owner and returns the raw outcome, since several of the runs
    // below are meant to fail.
    auto hostAs = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", me};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    const std::string foo = host("/Applications/Foo.app");
    Outcome r =
        hostAs({"scan", "uninstaller", "--feature", "11", "--app", foo, "--unused", "--leftovers"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out);
    // This refers into j, which is parsed anew further down. The titles and addresses are
    // therefore copied into vectors at once, and the reference is not used after that.
    const Json& cats = j["feature"]["categoryInfo"];
    std::vector<std::string> related, unused, leftovers;
    // The three categories are told apart by position: 0 holds the applications, 1 the unused ones
    // and 2 the leftovers. Related files are filled in for the application named with --app, so
    // the loop picks Foo by title.
    for (const auto& app : cats[0]["childrenCateogry"])
        if (app["title"] == "Foo")
            for (const auto& e : app["childrens"]) related.push_back(e["url"]);
    for (const auto& app : cats[1]["childrenCateogry"]) unused.push_back(app["title"]);
    for (const auto& c : cats[2]["childrenCateogry"]) leftovers.push_back(c["title"]);
    EXPECT_EQ(related,
              (std::vector<std::string>{"file:///Applications/Foo.app/",
                                        "file://" + lib + "/Preferences/com.example.foo.plist"}));
    // The script for mdls prints a last-used date for Foobar and nothing for Foo. An application
    // without a date counts as unused, as long as the tool itself ended well.
    EXPECT_EQ(unused, std::vector<std::string>{"Foo"});
    EXPECT_NE(std::find(leftovers.begin(), leftovers.end(), "net.example.gone"), leftovers.end());
    EXPECT_EQ(j["related"][0]["totals"]["fileNumber"], 1);
    EXPECT_FALSE(j.contains("unusedNotOffered"));

    // A metadata tool that fails tells nothing of use: no application is unused, and the run
    // fails saying why.
    writeTool("/usr/bin/mdls", "exit 3\n");
    // The same query with a tool that ends with status 3. Without this distinction a broken tool
    // would look like an absence of dates and every application would be offered as unused;
    // instead the list is empty and the reason stands in the JSON and on the error output.
    r = hostAs({"scan", "uninstaller", "--feature", "11", "--unused"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tessaly-host: unused applications not offered: /usr/bin/mdls ended with status 3\n");
    j = Json::parse(r.out);
    EXPECT_EQ(j["unusedNotOffered"], "/usr/bin/mdls ended with status 3") << r.out;
    EXPECT_EQ(j["feature"]["categoryInfo"][1]["childrenCateogry"], Json::array()) << r.out;

    r = hostAs(
        {"clean", "uninstaller", "--yes", "--feature", "11", "--app", foo, "--select", "all"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = Json::parse(r.out);
    EXPECT_EQ(j["finish"]["status"], 0);
    EXPECT_EQ(j["finish"]["categorys"], Json::array());
    EXPECT_GT(j["finish"]["size"].get<long long>(), 10);
    Json listed = Json::array();
    // After the clean the report carries the application list as it is now, so Foobar is the
    // single entry left.
    for (const auto& app : j["feature"]["categoryInfo"][0]["childrenCateogry"])
        listed.push_back(app["title"]);
    EXPECT_EQ(listed, Json::array({"Foobar"}));
    EXPECT_FALSE(exists("/Applications/Foo.app"));
    EXPECT_FALSE(exists(lib + "/Preferences/com.example.foo.plist"));
    EXPECT_TRUE(exists("/Applications/Foobar.app"));
    EXPECT_TRUE(exists(lib + "/Preferences/com.example.foobar.plist"));

    // These runs have to come after the clean, since one of them names the application that is
    // gone by then. The others give no --app or --leftovers, select an installed application as if
    // it were a leftover, or name a plain folder as an application.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"clean", "uninstaller", "--yes", "--feature", "11"},
             {"clean", "uninstaller", "--yes", "--feature", "11", "--app", foo},  // gone now
             {"clean", "uninstaller", "--yes", "--feature", "11", "--leftovers", "--select-path",
              host("/Applications/Foobar.app")},
             {"scan", "uninstaller", "--feature", "11", "--app", host("/Applications")}}) {
        Outcome b = hostAs(bad);
        EXPECT_EQ(b.status, 2) << bad.back();
        EXPECT_TRUE(b.out.empty()) << bad.back();
    }
}

// The clean of one copy removes that bundle alone: not the other copy, not the files both use.
TEST_F(TessalyHostTest, UninstallerCleanOfACopyRemovesThatBundleAlone) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string lib = "/Users/" + me + "/Library";
    // Both bundles have the same identifier and share the preferences file, so a clean that worked
    // by identifier would take all three items. The copy's path is what must decide.
    const std::string copy = "/Users/" + me + "/Applications/Foo.app";
    testsupport::makeApp(root(), "/Applications/Foo.app", "com.example.foo", "Foo", 10);
    testsupport::makeApp(root(), copy, "com.example.foo", "Foo", 10);
    writeFile(lib + "/Preferences/com.example.foo.plist", "foo");
    writeTool("/usr/bin/mdfind", "echo " + copy + "\n");
    writeTool("/usr/bin/mdls", "exit 0\n");
    auto hostAs = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", me};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    // The other bundle cannot be ticked in a clean of this copy: it is refused as bad use. This
    // run comes first, so the checks at the end also show that it removed nothing.
    Outcome other = hostAs({"clean", "uninstaller", "--yes", "--feature", "11", "--app", host(copy),
                            "--select-path", host("/Applications/Foo.app")});
    EXPECT_EQ(other.status, 2) << other.out;
    Outcome r = hostAs({"clean", "uninstaller", "--yes", "--feature", "11", "--app", host(copy),
                        "--select", "all"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["finish"]["status"], 0);
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(exists("/Applications/Foo.app"));
    EXPECT_TRUE(exists(lib + "/Preferences/com.example.foo.plist"));
}

// A bundle reached through a linked folder is no application (its clean would remove what the
// link leads to); a listed bundle that is itself a link is named as that entry.
TEST_F(TessalyHostTest, UninstallerLinksNameTheEntriesAsListed) {
    testsupport::makeApp(root(), "/Users/alice/Documents/Work.app", "com.example.work", "Work", 10);
    // The first argument is the link and the second what it leads to: /Applications/Docs opens
    // onto alice's documents, where Work.app lies. The link further down is different, as the
    // bundle's own entry in /Applications is the link.
    root().symlink("/Applications/Docs", "/Users/alice/Documents");
    testsupport::makeApp(root(), "/opt/Real/Tool.app", "com.example.tool", "Tool", 10);
    root().symlink("/Applications/Tool.app", "/opt/Real/Tool.app");
    // The search tool reports Work.app by its path through the linked folder. The application must
    // stay off the list even so, which shows that the rule holds for the tool's answers too and
    // not just for the program's own walk.
    writeTool("/usr/bin/mdfind", "echo /Applications/Docs/Work.app\n");
    Json j = scan({"scan", "uninstaller", "--feature", "11"});
    std::vector<std::string> listed;
    for (const auto& app : j["feature"]["categoryInfo"][0]["childrenCateogry"])
        listed.push_back(app["urls"][0]);
    // Tool.app is listed under the link's path and not under /opt/Real, where the link leads. That
    // way a selection and its clean are about the entry the user sees.
    EXPECT_EQ(listed, std::vector<std::string>{"file:///Applications/Tool.app/"}) << j;
    Outcome tool = runHost({"scan", "uninstaller", "--feature", "11", "--app",
                            host("/Applications/Tool.app"), "--summary"});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_NE(tool.out.find("related files of Tool (/Applications/Tool.app)"), std::string::npos)
        << tool.out;
    Outcome work = runHost({"clean", "uninstaller", "--yes", "--feature", "11", "--app",
                            host("/Applications/Docs/Work.app"), "--select", "all"});
    // Naming the bundle through the linked folder is bad use, and the real bundle in the documents
    // has to be untouched afterwards.
    EXPECT_EQ(work.status, 2) << work.out;
    EXPECT_TRUE(exists("/Users/alice/Documents/Work.app/Contents/Info.plist"));
}

// Without Spotlight's answer and with a place the walks cannot look into, no leftover is
// offered, and the summary and a clean of leftovers say why.
TEST_F(TessalyHostTest, UninstallerOffersNoLeftoversFromAnIncompleteList) {
    testsupport::makeApp(root(), "/Applications/Foo.app", "com.example.foo", "Foo", 10);
    writeFile("/Users/alice/Library/Preferences/net.example.gone.plist", "gone");
    // No mdfind script is written in this test, so starting it fails, and this link is a place the
    // walk does not follow. Either way an installed application might be overlooked, and its files
    // would then pass for leftovers.
    root().symlink("/Volumes/Backup", "/Users/Shared");
    // Both reasons stand in one line, parted by a semicolon. The text is kept in one place because
    // the summary and the failing clean have to say the same thing.
    const std::string line =
        "leftovers not offered: the list of applications is incomplete (/usr/bin/mdfind could not "
        "be started; /Volumes/Backup is a link)";
    Outcome r = runHost({"scan", "uninstaller", "--feature", "11", "--leftovers", "--summary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  " + line + "\n  leftovers: 0\n"), std::string::npos) << r.out;
    // A scan with an incomplete list still succeeds with status 0, but a clean fails with status
    // 1: it was asked to remove something and did not.
    Outcome c = runHost(
        {"clean", "uninstaller", "--yes", "--feature", "11", "--leftovers", "--select", "all"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "tessaly-host: " + line + "\n");
    EXPECT_TRUE(exists("/Users/alice/Library/Preferences/net.example.gone.plist"));
    // Once the walks can look everywhere, the removed application's file is offered.
    root().remove("/Volumes/Backup");
    // The search tool is still missing in this run. With the link gone the leftover is offered all
    // the same, so the missing tool alone does not hold the list back.
    r = runHost({"scan", "uninstaller", "--feature", "11", "--leftovers", "--summary"});
    EXPECT_EQ(r.out.find("leftovers not offered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("net.example.gone: 1 entry,"), std::string::npos) << r.out;
}

// A maker's removed application beside its installed one is offered marked, and only an
// explicit selection removes it: "--select all" leaves it.
TEST_F(TessalyHostTest, UninstallerSelectAllLeavesWhatAMakerMayShare) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string lib = "/Users/" + me + "/Library";
    // The installed Editor and the removed OldTool share the beginning com.example, which is what
    // marks them as one maker's. The file of net.example.gone has no such neighbour and is an
    // ordinary leftover.
    testsupport::makeApp(root(), "/Applications/Editor.app", "com.example.Editor", "Editor", 10);
    const std::string container = lib + "/Containers/com.example.OldTool",
                      prefs = lib + "/Preferences/com.example.OldTool.plist",
                      gone = lib + "/Preferences/net.example.gone.plist";
    writeFile(container + "/Data/x", "x");
    writeFile(prefs, "x");
    writeFile(gone, "gone");
    writeTool("/usr/bin/mdfind", "echo /Applications/Editor.app\n");
    auto hostAs = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", me};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    Outcome r = hostAs({"scan", "uninstaller", "--feature", "11", "--leftovers", "--summary"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The container and the preferences file make two entries of 1 byte each, hence 2 B. The note
    // behind the figures tells the user why this leftover is treated with more care.
    EXPECT_NE(r.out.find("com.example.OldTool: 2 entries, 2 B (another application of this maker "
                         "is installed)\n"),
              std::string::npos)
        << r.out;
    r = hostAs(
        {"clean", "uninstaller", "--yes", "--feature", "11", "--leftovers", "--select", "all"});
    // The command succeeds although it leaves something it had offered: passing over the marked
    // entries is the meaning of --select all here, not a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(gone));
    EXPECT_TRUE(exists(container + "/Data/x"));
    EXPECT_TRUE(exists(prefs));
    // Naming the file by its path does remove it, and no --yes is given, since a single file
    // ticked by name is not asked about. The container of the same application stays, because it
    // was not named.
    r = hostAs({"clean", "uninstaller", "--feature", "11", "--leftovers", "--select-path",
                host(prefs)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(prefs));
    EXPECT_TRUE(exists(container + "/Data/x"));
}

// A launchctl that fails or is missing lists no login item: the summary and the one error
// line say why, and the command fails.
TEST_F(TessalyHostTest, LoginItemsSayWhyLaunchctlGaveNoAnswer) {
    // The two rounds stand for a tool that fails and one that is not there; the empty string marks
    // the second. The order matters little, but the second round has to remove the script that the
    // first one wrote.
    for (const char* tool : {"exit 3\n", ""}) {
        const std::string why = *tool ? "/bin/launchctl ended with status 3"
                                      : "/bin/launchctl could not be started";
        if (*tool)
            writeTool("/bin/launchctl", tool);
        else
            root().remove("/bin/launchctl");
        Outcome r = runHost({"scan", "login-items", "--feature", "12", "--summary"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "tessaly-host: login items not listed: " + why + "\n");
        EXPECT_NE(r.out.find("  login items not listed: " + why + "\n"), std::string::npos) << r.out;
        // Switching an item off needs the same list, so it has to fail with the same reason.
        // Saying that the label is unknown would be misleading, as the list was not read at all.
        r = runHost({"login-item", "off", "x.y.agent"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tessaly-host: login items not listed: " + why + "\n");
    }
}

// A tool that never answers is ended at the deadline, and the command fails with one line
// naming it, whichever command ran it.
TEST_F(TessalyHostTest, AToolThatNeverAnswersFailsTheCommandAtItsDeadline) {
    // The script's child keeps the output open: it goes with the script.
    const std::string hang = "sleep 600 &\nwait\n";
    // All three tools start out answering at once. Each case then replaces one by the hanging
    // script, so the error line can be traced to that tool.
    writeTool("/usr/bin/mdls", "exit 0\n");
    writeTool("/bin/launchctl", "exit 0\n");
    writeTool("/usr/bin/mdfind", "exit 0\n");
    testsupport::makeApp(root(), "/Applications/Foo.app", "com.example.foo", "Foo", 10);
    struct Case {
        std::string tool;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/mdfind", {"scan", "uninstaller", "--feature", "11", "--summary"}},
        {"/usr/bin/mdls", {"scan", "uninstaller", "--feature", "11", "--unused", "--summary"}},
        {"/bin/launchctl", {"scan", "login-items", "--feature", "12", "--summary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        writeTool(c.tool, hang);
        // The deadline is a global option and stands before the command. Half a second keeps the
        // test short, while the script would hold on for 600 seconds if nothing ended it.
        std::vector<std::string> args = {"--tool-deadline", "0.5"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "tessaly-host: " + c.tool + " did not answer within 0.5 s and was ended\n");
        // The tool is mended before the next case, or a later command that uses it as well would
        // fail on the wrong tool.
        writeTool(c.tool, "exit 0\n");
    }
    // A deadline of zero, below zero or in words is bad use and ends with status 2, where a tool
    // that ran into its deadline gives status 1.
    for (const char* bad : {"0", "-1", "soon"}) {
        Outcome r = runHost({"--tool-deadline", bad, "modules"});
        EXPECT_EQ(r.status, 2) << bad;
    }
}

// The catalogue of modules can come from the program itself, from an argument or from --catalogue;
// the bad cases cover a missing file and one that is no property list, then unknown features and
// scanners and thresholds out of range or without a value.
TEST_F(TessalyHostTest, ModulesAndBadArguments) {
    Outcome modules = runHost({"modules"});
    EXPECT_EQ(modules.status, 0);
    Json catalogue = Json::parse(modules.out, nullptr, false);
    ASSERT_TRUE(catalogue.is_array());
    EXPECT_EQ(catalogue[0]["title"], "Cleanup");

    writeFile("/notes.txt", "not a property list");
    const std::vector<std::vector<std::string>> bad = {
        {"modules", host("/missing.plist")},
        {"--catalogue", host("/notes.txt"), "modules"},
        {"--catalogue", host("/notes.txt"), "scan", "trash", "--feature", "4"},
        {"scan", "trash", "--feature", "99"},
        {"scan", "dishes", "--feature", "4"},
        {"scan", "trash"},
        {"scan", "similar", "--feature", "8", "--threshold", "37"},
        {"scan", "similar", "--feature", "8", "--threshold"},
        {"scan", "trash", "--feature", "4", "--threshold", "3"},
    };
    for (const auto& args : bad) {
        Outcome r = runHost(args);
        EXPECT_NE(r.status, 0) << args[0];
        // Nothing may appear on the standard output of a failed command, so that a reader
        // expecting JSON does not get half of one.
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// --help lists every scanner with its feature in the sample catalogue and a line about it; a
// feature that is not the scanner's, or a login name with no home under the root, is bad use.
TEST_F(TessalyHostTest, HelpListsTheScannersAndBadUseEndsInOneLine) {
    Outcome help = runHost({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::map<std::string, std::string> listed;  // scanner -> "N description"
    std::istringstream lines(help.out);
    // Picks the scanner lines out of the help: two spaces, a name, a word made of digits and a
    // description that is not empty. A line about an option fails the digit test and is passed
    // over. The map keeps the number alone; the description just has to be there.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, number, about;
        if (line.rfind("  ", 0) == 0 && (words >> name >> number) &&
            number.find_first_not_of("0123456789") == std::string::npos &&
            std::getline(words >> std::ws, about) && !about.empty())
            listed[name] = number;
    }
    // The maps are compared as a whole, so a scanner missing from the help fails as surely as one
    // too many. Number 10 does not occur: no scanner goes with it.
    const std::map<std::string, std::string> expected = {
        {"system", "0"},   {"mail", "1"},         {"backups", "2"},      {"photos", "3"},
        {"trash", "4"},    {"large-old", "5"},    {"disk-usage", "6"},   {"duplicates", "7"},
        {"similar", "8"},  {"privacy", "9"},      {"uninstaller", "11"}, {"login-items", "12"},
        {"plugins", "13"}, {"optimization", "14"}};
    EXPECT_EQ(listed, expected) << help.out;

    writeFile("/Users/bob", "a file, not a home");
    const std::string folder = host("/Users/alice/Documents");
    // Several of these features exist but belong to another scanner: 6 is disk-usage, 7 is
    // duplicates, 12 is login-items. Each must be refused, and a clean with --dry-run is checked
    // as strictly as a real one.
    const std::vector<std::vector<std::string>> bad = {
        {"scan", "trash", "--feature", "6"},
        {"scan", "disk-usage", "--feature", "99", "--path", folder},
        {"scan", "similar", "--feature", "7", "--path", folder},
        {"clean", "trash", "--yes", "--feature", "1", "--select", "all", "--dry-run"},
        {"clean", "privacy", "--yes", "--feature", "4", "--dry-run"},
        {"scan", "uninstaller", "--feature", "12"},
        {"--user", "carol", "scan", "trash", "--feature", "4"},
        {"--user", "bob", "modules"},
        {"--user", "../alice", "modules"},
        {"frobnicate"},
    };
    for (const auto& args : bad) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Disk usage never removes the folder it measured, a home, /Users or "/": `--select all` ticks
// what lies inside the measured folder, and a checked home left in place fails the run.
TEST_F(TessalyHostTest, DiskUsageCleanKeepsTheMeasuredFolderAndEveryHome) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string home = "/Users/" + me;
    // Returns the status next to the JSON instead of checking it, because some of these cleans are
    // expected to fail and still print a report. A report that is no JSON is a failure in either
    // case.
    auto clean = [&](const std::string& path, bool dry) {
        std::vector<std::string> argv = {kHost,       "--root", root().hostRoot(), "--user",
                                         me,          "clean",  "disk-usage",      "--yes",
                                         "--feature", "6",      "--path",          host(path),
                                         "--select",  "all"};
        if (dry) argv.push_back("--dry-run");
        Outcome r = run(argv);
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return std::make_pair(r.status, j);
    };
    // Joins the items that would go in process with those for the helper and sorts them, so the
    // comparison does not depend on which account owns a file.
    auto queued = [](const Json& dry) {
        std::vector<std::string> paths;
        for (const char* list : {"inProcess", "helper"})
            for (const Json& e : dry[list]) paths.push_back(e["path"]);
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    // Called again before the second part, because the clean of the home folder has by then
    // removed the two items this puts there.
    auto fill = [&] {
        writeFile(home + "/Downloads/big.bin", std::string(100, 'b'));
        writeFile(home + "/notes.txt", "n");
        writeFile("/Users/bob/Documents/letter.txt", "dear");
        writeFile("/Library/Caches/com.example.app/cache.db", "c");
    };

    fill();
    auto [dryStatus, dry] = clean(home, true);
    EXPECT_EQ(dryStatus, 0);
    // The measured folder is the home itself, and the queue holds the two entries inside it. The
    // home is not among them, which is the rule this test is named for.
    EXPECT_EQ(queued(dry), (std::vector<std::string>{home + "/Downloads", home + "/notes.txt"}));
    auto [status, fin] = clean(home, false);
    EXPECT_EQ(status, 0) << fin.dump();
    EXPECT_TRUE(fin["errorFiles"].empty());
    EXPECT_TRUE(exists(home));
    EXPECT_FALSE(exists(home + "/notes.txt"));
    EXPECT_FALSE(exists(home + "/Downloads"));

    fill();
    // The dry run tells what the clean will refuse, with the same reasons, and fails as it does.
    auto [rootDryStatus, rootDry] = clean("/", true);
    EXPECT_EQ(rootDryStatus, 1);
    // The search is limited to position 0, so this asks whether the path begins with /Users.
    // Measured from the top of the tree, no home and nothing in one may be queued.
    for (const auto& p : queued(rootDry)) EXPECT_NE(p.rfind("/Users", 0), 0u) << "queued " << p;
    std::map<std::string, std::string> refused;
    for (const Json& e : rootDry["refused"]) refused[e["path"]] = e["reason"];
    EXPECT_EQ(refused,
              (std::map<std::string, std::string>{
                  {"/Applications", "\u201cApplications\u201d belongs to the system or another user"},
                  {"/Library", "\u201cLibrary\u201d belongs to the system or another user"},
                  {"/Users", "\u201cUsers\u201d holds the home folders"},
                  {"/Volumes", "\u201cVolumes\u201d belongs to the system or another user"},
                  {"/usr", "\u201cusr\u201d belongs to the system"}}))
        << rootDry["refused"].dump();
    auto [rootStatus, rootFin] = clean("/", false);
    // The process ends with 1 while the report carries its own status of 3; the two are separate
    // numbers and are checked apart.
    EXPECT_EQ(rootStatus, 1);
    EXPECT_EQ(rootFin["status"], 3);
    // The homes stay, and so do the system's own tools and folders (emptied, the system's).
    std::vector<std::pair<std::string, std::string>> failed;
    // The pairs are kept in a vector, so their order counts as well. Where the dry run speaks of
    // Library and usr, the clean names Caches and bin: it went into those folders and reports the
    // item inside that it had to keep.
    for (const Json& e : rootFin["errorFiles"]) failed.emplace_back(e["url"], e["deleteErrorDesc"]);
    EXPECT_EQ(failed,
              (std::vector<std::pair<std::string, std::string>>{
                  {"file:///Applications/",
                   "\u201cApplications\u201d belongs to the system or another user"},
                  {"file:///Library/", "\u201cCaches\u201d belongs to the system or another user"},
                  {"file:///Users/", "\u201cUsers\u201d holds the home folders"},
                  {"file:///Volumes/", "\u201cVolumes\u201d belongs to the system or another user"},
                  {"file:///usr/", "\u201cbin\u201d belongs to the system"}}));
    EXPECT_TRUE(exists("/usr/bin"));
    for (const auto& p : {home + "/notes.txt", home + "/Downloads/big.bin",
                          std::string("/Users/bob/Documents/letter.txt")})
        EXPECT_TRUE(exists(p)) << p;
    // The folder /Library is kept, but what could be removed below it is gone. A refused folder is
    // therefore not a folder left untouched.
    EXPECT_FALSE(exists("/Library/Caches/com.example.app"));
}

// A tree of thousands of entries is written whole and in order:
// every item once, each file with du's size, each folder with the sum of what lies below it.
TEST_F(TessalyHostTest, ALargeDiskUsageTreeIsWrittenWhole) {
    const std::string top = "/Users/alice/Documents/many";
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 1500; ++f)
            writeFile(top + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                      std::string(static_cast<size_t>(f % 7), 'x'));
    // The name holds quotes and ends in a backslash, which JSON must escape. A writer that misses
    // one would break the output or give back another name, and the path built from the titles
    // would no longer match du's.
    writeFile(top + "/small/say \"hi\"\\", std::string(3, 's'));
    Json j = scan({"scan", "disk-usage", "--feature", "6", "--path", host(top)});
    const auto du = duFiles(top);
    // Three folders of 1500 files and the one odd name make 4501. This guards the measure itself:
    // if du's list were short, the comparison at the end would say little.
    ASSERT_EQ(du.size(), 4501u);
    std::map<std::string, long long> files;  // title path below the top -> size
    size_t folders = 0;
    // Walks the reported tree and rebuilds each path from the titles. A folder returns the sum of
    // its children, which is compared with its own size: a folder of 1500 files has 214 × 21 + 1 =
    // 4495 bytes, and the top has 3 × 4495 + 3 = 13488.
    std::function<long long(const Json&, const std::string&)> walk =
        [&](const Json& e, const std::string& path) -> long long {
        // An entry without children is taken for a file. This works because no folder in this
        // fixture is empty; an empty one would be recorded as a file and miss its counterpart in
        // du's list.
        if (e["childrens"].empty()) {
            // The insertion fails when the path is already there, so an entry written twice is
            // caught even if its size is right.
            EXPECT_TRUE(files.emplace(path, e["size"].get<long long>()).second) << path;
            return e["size"].get<long long>();
        }
        ++folders;
        long long below = 0;
        for (const Json& c : e["childrens"])
            below += walk(c, path + "/" + c["title"].get<std::string>());
        EXPECT_EQ(e["size"].get<long long>(), below) << path;
        return below;
    };
    // The measured folder is the first child of the last category. The path starts from its
    // logical name, because the titles below hold just the last part of each path.
    walk(j["feature"]["categoryInfo"].back()["childrens"].at(0), top);
    // The top, d0, d1, d2 and small are the five folders.
    EXPECT_EQ(folders, 5u);
    std::map<std::string, long long> expected(du.begin(), du.end());
    EXPECT_EQ(files, expected);
}

// Linux names may be any bytes: such items are measured and listed like any other, under a
// readable title.
TEST_F(TessalyHostTest, NamesThatAreNotUtf8AreMeasuredAndListed) {
    const std::string trash = "/Users/alice/.Trash";
    const std::string caches = "/Users/alice/Library/Caches";
    writeFile(trash + "/bad\xff/inner", std::string(1000, 'b'));
    writeFile(trash + "/good", std::string(1500, 'g'));
    writeFile(caches + "/c\xfe/data", std::string(700, 'c'));
    // These three bytes are U+FFFD, the replacement character, in UTF-8. A title shows it in place
    // of the byte that cannot be read, while the url keeps the true byte as %FF or %FE, so the
    // item can still be found on disk.
    const std::string replacement = "\xEF\xBF\xBD";

    struct Case {
        std::vector<std::string> args;
        long long total;
        std::string url, title;  // of the entry whose name is not UTF-8
    } cases[] = {
        {{"trash", "--feature", "4"}, 2500, "file://" + trash + "/bad%FF/", "bad" + replacement},
        {{"disk-usage", "--feature", "6", "--path", host(trash)},
         2500,
         "file://" + trash + "/bad%FF/",
         "bad" + replacement},
        {{"system", "--feature", "0"}, 700, "file://" + caches + "/c%FE/", "c" + replacement},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Json j = scan(args);
        long long total = 0;
        std::vector<Json> entries;
        // Scanners report in two shapes. Where "done" is a number, the entries hang in the
        // categories; disk usage puts the measured folder in between, so one more level is
        // collected. Where it is an object, each result brings its own totals and entries.
        if (j["done"].is_number()) {
            total = j["done"].get<long long>();
            for (const Json& category : j["feature"]["categoryInfo"])
                for (const Json& e : category["childrens"]) {
                    entries.push_back(e);
                    for (const Json& inner : e["childrens"]) entries.push_back(inner);
                }
        } else {
            for (const auto& [index, result] : j["done"].items()) {
                // Files and folders are summed apart in this shape. The item here is a folder
                // holding 700 bytes, so looking at the file total alone could miss it.
                total += result["totals"]["fileSize"].get<long long>() +
                         result["totals"]["folderSize"].get<long long>();
                for (const Json& e : result["entries"]) entries.push_back(e);
            }
        }
        EXPECT_EQ(total, c.total) << c.args[0];
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Json& e) { return e["url"] == c.url; });
        // This is an ASSERT because the next line reads through the iterator, which must not point
        // at the end.
        ASSERT_NE(it, entries.end()) << c.args[0] << ": no entry " << c.url;
        EXPECT_EQ((*it)["title"], c.title) << c.args[0];
    }
}

// Every path option takes a host path of something that exists; inside the root it stands for
// the logical path, and what a command may remove lies inside the root.
TEST_F(TessalyHostTest, PathsAreHostPathsThatMustExist) {
    const std::string own = platform::accountName(::geteuid()).value_or("alice");
    const std::string trash = "/Users/" + own + "/.Trash";
    writeFile(trash + "/old.txt", std::string(10, 'o'));
    writeFile(trash + "/keep.txt", std::string(10, 'k'));
    // This folder lies outside the root and lives as long as the object. It has to exist while the
    // refused commands run, since a path that does not exist would be refused for that reason
    // instead.
    testsupport::OutsideFolder outsideFolder;
    ASSERT_FALSE(outsideFolder.path().empty());
    const std::string outsideDir = outsideFolder.path();
    const std::string outside = outsideDir + "/file";
    { std::ofstream(outside) << "outside"; }
    auto runAs = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", own};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };

    // Covers paths that do not exist, a logical path given where a host path is needed, targets
    // outside the root for the clean and shred commands, and the root itself as something to
    // shred.
    const std::vector<std::vector<std::string>> bad = {
        {"scan", "disk-usage", "--feature", "6", "--path", host("/missing")},
        {"scan", "disk-usage", "--feature", "6", "--path", trash},  // a logical path
        {"clean", "trash", "--yes", "--feature", "4", "--select-path", host(trash + "/missing")},
        {"clean", "trash", "--yes", "--feature", "4", "--select-path", outside},
        {"clean", "disk-usage", "--yes", "--feature", "6", "--path", outsideDir, "--select", "all"},
        {"shred", outside},
        {"shred", host("/missing")},
        {"shred", root().hostRoot()},
        {"--bundle", host("/Missing.app"), "modules"},
        {"--catalogue", host("/missing.plist"), "modules"},
    };
    for (const auto& args : bad) {
        Outcome r = runAs(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args.back();
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The commands named this file for removal and for shredding. Reading its content back shows
    // more than its existence would, as shredding overwrites before it removes.
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");

    // The host path of an entry inside the root selects that entry alone.
    Outcome selected = runAs({"clean", "trash", "--yes", "--feature", "4", "--dry-run",
                              "--select-path", host(trash + "/old.txt")});
    ASSERT_EQ(selected.status, 0) << selected.err;
    Json j = Json::parse(selected.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << selected.out;
    std::vector<std::string> paths;
    for (const char* list : {"inProcess", "helper"})
        for (const Json& e : j[list]) paths.push_back(e["path"]);
    // The second file in the same trash must not be queued. Both lists are joined, so it would be
    // seen in either.
    EXPECT_EQ(paths, std::vector<std::string>{trash + "/old.txt"}) << selected.out;
}

// The plug-in and helper commands with a bundle that holds no helper: every request reports
// that no helper could be had, and nothing moves.
TEST_F(TessalyHostTest, PluginCommandsWithoutAHelper) {
    // This bundle from the source tree carries no helper. Requests that need one have to fail
    // cleanly, which lets the test cover them without installing anything.
    const std::string bare = testsupport::sourceDir() + "/Host/SampleBundle/Klarevo.app";
    auto runBare = [&](std::vector<std::string> args) {
        // The bundle option is put at the front of the caller's arguments and so lands after
        // --user and before the command, where global options belong.
        args.insert(args.begin(), {"--bundle", bare});
        return runHost(args);
    };
    writeFile("/Library/Spotlight/Foo.mdimporter/Contents/Info.plist", "<plist><dict/></plist>");
    writeFile("/Library/Internet Plug-Ins/Bar.plugin/Contents/Info.plist",
              "<plist><dict/></plist>");
    writeFile("/Library/PrivilegedHelperTools/com.example.foo.helper", "tool");
    writeFile("/Library/LaunchDaemons/com.example.foo.helper.plist", "<plist/>");
    writeFile("/Applications/Foo.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.foo</string></dict></plist>");
    writeTool("/usr/bin/mdfind", "echo /Applications/Foo.app\n");

    Json scanned = scan({"--bundle", bare, "scan", "plugins", "--feature", "13"});
    std::map<std::string, std::string> states;
    for (const auto& c : scanned["feature"]["categoryInfo"])
        for (const auto& e : c["childrens"])
            states[e["url"].get<std::string>()] = e["attachInformation"].get<std::string>();
    // Both plug-ins are listed as "Start", each by its url; the space in the folder's name appears
    // as %20.
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"file:///Library/Spotlight/Foo.mdimporter/", "Start"},
                          {"file:///Library/Internet%20Plug-Ins/Bar.plugin/", "Start"}}))
        << scanned.dump(2);

    const std::string bar = "/Library/Internet Plug-Ins/Bar.plugin";
    Outcome dry = runBare(
        {"clean", "plugins", "--yes", "--feature", "13", "--select-path", host(bar), "--dry-run"});
    // The shape of every dry run.
    EXPECT_EQ(Json::parse(dry.out, nullptr, false),
              Json({{"dryRun", true},
                    {"inProcess", Json::array()},
                    {"helper", {{{"path", bar}, {"size", 22}}}},
                    {"refused", Json::array()},
                    {"size", 22}}))
        << dry.out << dry.err;

    // The move needs the helper, which is not there: the run failed, and so does the command.
    Outcome cleaned =
        runBare({"clean", "plugins", "--yes", "--feature", "13", "--select-path", host(bar)});
    // Contrast this with the dry run above, which queues the item of 22 bytes for the helper: that
    // is the length of the fixture's "<plist><dict/></plist>". Planning works without a helper,
    // and the move itself is what fails.
    EXPECT_EQ(cleaned.status, 1) << cleaned.err;
    Json c = Json::parse(cleaned.out, nullptr, false);
    EXPECT_EQ(c["ok"], false) << cleaned.out;
    EXPECT_EQ(c["items"],
              Json::array({{{"path", bar}, {"status", 3}, {"text", "Privilege Install Fail!"}}}));
    EXPECT_EQ(c["removed"], Json::array()) << "nothing went";
    ASSERT_EQ(c["categorys"].size(), 3u);
    // The plug-in stays in the reported tree since it is still on disk. A tree that dropped it
    // would tell the user it was gone.
    ASSERT_EQ(c["categorys"][2]["childrens"].size(), 1u) << "nothing is pruned";
    EXPECT_EQ(c["categorys"][2]["childrens"][0]["state"], 0);
    EXPECT_TRUE(exists(bar));

    Outcome disabled = runBare({"plugin", "disable", host("/Library/Spotlight/Foo.mdimporter")});
    EXPECT_EQ(disabled.status, 1);
    Json d = Json::parse(disabled.out, nullptr, false);
    EXPECT_EQ(d["ok"], false) << disabled.out;
    EXPECT_EQ(d["path"], "/Library/Spotlight/Foo.mdimporter");
    EXPECT_EQ(d["attachInformation"], "Start");
    EXPECT_EQ(d["items"][0]["text"], "Privilege Install Fail!");
    EXPECT_TRUE(exists("/Library/Spotlight/Foo.mdimporter"));
    // Disabling failed before anything was prepared: no folder for disabled plug-ins is left
    // behind.
    EXPECT_FALSE(exists("/Library/Spotlight Disabled"));

    Outcome tools = runBare({"helper-tools"});
    EXPECT_EQ(tools.status, 0) << tools.err;
    // Three fixtures are brought together under the application's identifier com.example.foo: the
    // tool in PrivilegedHelperTools, the bundle found through the search tool, and the launchd
    // file. Looking them up needs no helper, so the command succeeds here.
    EXPECT_EQ(
        Json::parse(tools.out, nullptr, false),
        Json({{"com.example.foo",
               {"/Library/PrivilegedHelperTools/com.example.foo.helper", "/Applications/Foo.app",
                "/Library/LaunchDaemons/com.example.foo.helper.plist"}}}))
        << tools.out;

    for (const char* task : {"dns", "spotlight"}) {
        Outcome t = runBare({"task", task});
        EXPECT_EQ(t.status, 1) << task;
        // The library's text, and beside it why no helper could be had.
        EXPECT_EQ(Json::parse(t.out, nullptr, false),
                  Json({{"ok", false},
                        {"text", "Privilege Install Fail!"},
                        {"reason", "blessError: kSMErrorToolNotValid"}}))
            << t.out << t.err;
    }

    // A plug-in that is already on, one that does not exist, an unknown verb, an unknown task and
    // an extra argument. None may get as far as a JSON report.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"plugin", "enable", host("/Library/Spotlight/Foo.mdimporter")},
             {"plugin", "disable", host("/Library/Spotlight/Missing.mdimporter")},
             {"plugin", "switch", host("/Library/Spotlight/Foo.mdimporter")},
             {"task", "defrag"},
             {"helper-tools", "extra"}}) {
        Outcome r = runBare(args);
        EXPECT_NE(r.status, 0) << args[0] << " " << args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Ends a child the test started (SIGTERM, then reaps it) should the test stop before it has;
// a test that reaped the child itself sets the pid to 0.
struct ChildEnder {
    // A reference, not a copy: when the test has reaped the child and sets its own variable to 0,
    // the destructor sees that and does nothing. A copied pid could by then belong to another
    // process. The variable has to outlive this object.
    pid_t& pid;
    ~ChildEnder() {
        // Besides marking a child already reaped, this matters to kill itself: a pid of 0 would
        // signal the test's whole process group, and -1 every process the user may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// dd is gone or a zombie waiting for its new parent.
bool processGone(pid_t pid) {
    // The process state in /proc/<pid>/stat follows the command name in parentheses, as in "4242
    // (dd) Z 1". The name may itself contain a parenthesis, so the last one is looked for. No text
    // at all means the process is gone; ") Z" means it has ended but is not reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0);
}

// Ending the host while dd fills takes dd and the filler with it; after a kill that leaves no
// time for that, the next run removes the filler first.
TEST_F(TessalyHostTest, PurgeableFillEndsWithTheHost) {
    const std::string support = "/Users/alice/Library/Application Support/com.velmora.Klarevo";
    const std::string filler = support + "/largefile";
    mkdir(support);
    // SIGTERM and SIGINT leave the host time to end dd and remove the filler. SIGKILL does not, so
    // that round checks what the following run does about the remains.
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        // Without this the second round could read the pid written in the first and watch a
        // process that has long ended.
        root().remove("/dd-pid");
        // The script stands in for dd. It notes its arguments, makes the output file by cutting
        // "of=" from the second one, writes its pid and then becomes sleep through exec, which
        // keeps that pid. The pid comes last, so once it can be read the other two files are
        // there.
        writeTool("/bin/dd", "echo \"$@\" > '" + host("/dd-args") + "'\n: > '" + host("/") +
                                 "'\"${2#of=}\"\necho $$ > '" + host("/dd-pid") +
                                 "'\nexec sleep 120\n");
        const std::vector<std::string> args = {kHost,   "--root", root().hostRoot(), "--user",
                                               "alice", "task",   "purgeable"};
        // The pointers lead into the strings of args, which therefore has to stay unchanged until
        // the program is started. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t hostPid = 0;
        // The host is started directly and not through run(), because the test needs its pid while
        // it is still running. Its standard output goes to /dev/null, and it inherits the test's
        // environment.
        ASSERT_EQ(posix_spawn(&hostPid, kHost.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // A row that stops early ends the host it started, and the host its dd: left running,
        // they would hold the test's output open until the run's time-out.
        ChildEnder hostEnder{hostPid};
        // The redirection makes the file before the shell writes its line: wait for the line.
        ASSERT_TRUE(testsupport::eventually([&] {
            // The file can exist while it is still empty, so its mere existence is not enough. A
            // line break at the end shows that the whole number has been written.
            const std::string text = exists("/dd-pid") ? read("/dd-pid") : "";
            return !text.empty() && text.back() == '\n';
        }));
        const pid_t dd = std::stoi(read("/dd-pid"));
        EXPECT_TRUE(exists(filler));
        // The path dd is given is the logical one; the script adds the root itself. The count is
        // left open, as the check covers just the beginning of the arguments.
        EXPECT_EQ(read("/dd-args").rfind("if=/dev/zero of=" + filler + " bs=512m count=", 0), 0u);

        ASSERT_EQ(::kill(hostPid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(hostPid, &status, 0), hostPid);
        // The child is reaped, and from here its number may be used again by the system. Setting
        // it to 0 keeps the guard from signalling it.
        hostPid = 0;
        // The host must die of the signal and not exit with some code of its own after tidying up,
        // so that whoever started it can see what ended it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        if (sig == SIGKILL) {
            // Nothing of the host ran: dd is left to its count, and the filler stays.
            ::kill(dd, SIGKILL);
            ASSERT_TRUE(testsupport::eventually([&] { return processGone(dd); }));
            EXPECT_TRUE(exists(filler));
            // A new script notes whether the filler was already there when it started. A host that
            // failed to remove the old one first would leave that note behind. It then makes the
            // file again and ends, so the task can finish normally.
            writeTool("/bin/dd", "[ -e '" + host(filler) + "' ] && : > '" + host("/dd-found") +
                                     "'\n: > '" + host("/") + "'\"${2#of=}\"\n");
            writeFile(filler, "left behind");
            Outcome again = runHost({"task", "purgeable"});
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_EQ(Json::parse(again.out, nullptr, false),
                      Json({{"ok", true}, {"text", nullptr}}))
                << again.out;
            EXPECT_FALSE(exists("/dd-found")) << "dd met the filler left behind";
        } else {
            EXPECT_TRUE(testsupport::eventually([&] { return processGone(dd); }))
                << "dd outlived the host";
            // If dd did outlive the host, the check above has already failed. This ends the
            // process so that it does not sleep on for the rest of its 120 seconds.
            if (!processGone(dd)) ::kill(dd, SIGKILL);
        }
        // Holds in all three rounds, but for different reasons: after SIGTERM and SIGINT the dying
        // host removed the file, and after SIGKILL the second run did.
        EXPECT_FALSE(exists(filler));
    }
}

TEST_F(TessalyHostTest, LoginItemsAreListedAndSwitchedOff) {
    // The application stays running until it is asked to quit, and it carries an agent labelled
    // com.example.waiter.agent. The table written below marks that label as not disabled, which
    // the scan shows as "Start".
    testsupport::makeWaitingApp(root(), "/Applications/Waiter.app", "com.example.waiter");
    writeTool("/usr/bin/mdfind", "echo /Applications/Waiter.app\n");
    writeFile("/launchd-table",
              "disabled services = {\n\t\"com.example.waiter.agent\" => false\n}\n");
    const std::string table = host("/launchd-table");
    // Prints the table; "disable" rewrites the label's value.
    writeTool("/bin/launchctl", "[ \"$1\" = print-disabled ] && exec cat '" + table +
                                    "'\n[ \"$1\" = disable ] && sed -i 's/=> false/=> true/' '" +
                                    table + "'\n");
    Json listed = scan({"scan", "login-items", "--feature", "12"});
    const Json& category = listed["feature"]["categoryInfo"][0];
    EXPECT_EQ(category["title"], "Login Item");
    ASSERT_EQ(category["childrens"].size(), 1u) << category;
    EXPECT_EQ(category["childrens"][0]["title"], "Waiter.app");
    EXPECT_EQ(category["childrens"][0]["childrens"][0]["attachInformation"], "Start");

    // The application under the root is asked to quit, and ends.
    pid_t pid = 0;
    const std::string exe = host("/Applications/Waiter.app/Contents/MacOS/Waiter");
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    // A real process is started from the bundle under the root. Switching the item off has to
    // reach this one, so the test needs its pid to see how it ended.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends the application should the test stop before it has quit.
    ChildEnder ender{pid};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Waits until the system names the application as the program behind this pid, so the command
    // below finds it running. The readlink call does not end its result with a null byte, which is
    // why the string is built from the length.
    ASSERT_TRUE(testsupport::eventually([&] {
        char buffer[4096];
        ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
        return n > 0 && std::string(buffer, static_cast<size_t>(n)) == exe;
    }));
    Outcome off = runHost({"login-item", "off", "com.example.waiter.agent"});
    EXPECT_EQ(off.status, 0) << off.err;
    Json j = Json::parse(off.out, nullptr, false);
    EXPECT_EQ(j["attachInformation"], "Close") << off.out;
    EXPECT_EQ(j["application"], "/Applications/Waiter.app");
    int status = 0;
    // This would hang if the application were never asked to quit, so it stands after the command
    // has reported success.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    // A normal exit with status 0 shows that the application was asked to quit and did so itself,
    // not that it was killed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Switching off twice is a failure with status 1, since the request makes sense but changes
    // nothing. A label that no item has is bad use and gives status 2.
    Outcome again = runHost({"login-item", "off", "com.example.waiter.agent"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already off"), std::string::npos) << again.err;
    Outcome missing = runHost({"login-item", "on", "com.example.none"});
    EXPECT_EQ(missing.status, 2);
}

namespace {

// Goes through the tasks in turn. For mail, the steps build on each other: no index to set aside,
// then an index but no support folder to move it to, and at last both, when the task succeeds.
TEST_F(TessalyHostTest, OptimizationTasksAndPermissions) {
    writeTool("/bin/launchctl", "exit 0\n");
    Json listed = scan({"scan", "optimization", "--feature", "14"});
    std::vector<std::string> titles;
    for (const Json& c : listed["feature"]["categoryInfo"]) titles.push_back(c["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Free Up RAM", "Free Up Purgeable Space",
                                                "Speed Up Mail", "Clean DNS Cache", "Login Item"}))
        << listed;

    Outcome mail = runHost({"task", "mail"});
    EXPECT_EQ(mail.status, 1);
    EXPECT_EQ(Json::parse(mail.out, nullptr, false)["text"],
              "no envelope index to set aside: no Envelope file in ~/Library/Mail/*/MailData")
        << mail.out;
    writeFile("/Users/alice/Library/Mail/V10/MailData/Envelope Index", "index");
    mail = runHost({"task", "mail"});
    EXPECT_EQ(mail.status, 1) << "no support folder yet";
    EXPECT_EQ(Json::parse(mail.out, nullptr, false)["text"].get<std::string>().rfind(
                  "Create Directory Fail:", 0),
              0u)
        << mail.out;
    mkdir("/Users/alice/Library/Application Support/com.velmora.Klarevo");
    mail = runHost({"task", "mail"});
    EXPECT_EQ(Json::parse(mail.out, nullptr, false), Json({{"ok", true}, {"text", ""}}))
        << mail.out;

    // The sample bundle carries the runtime library the release sizes when there is no font.
    writeFile("/proc/meminfo",
              "MemTotal: 4096 kB\nMemFree: 2048 kB\nMemAvailable: 3072 kB\nActive: 1024 kB\n"
              "Inactive: 0 kB\n"
              "Unevictable: 0 kB\n");
    Outcome ram = runHost({"task", "free-ram"});
    EXPECT_EQ(ram.status, 0) << ram.err;
    // The memory statistics are a fixed file and cannot show a change, and the expected gain is
    // 0.0. The next run names a folder that is no sample bundle, and there the release is not
    // called at all.
    EXPECT_EQ(Json::parse(ram.out, nullptr, false),
              Json({{"called", true}, {"ok", true}, {"freed", 0.0}, {"text", ""}}))
        << ram.out;
    ram = runHost({"--bundle", host("/Applications"), "task", "free-ram"});
    EXPECT_EQ(Json::parse(ram.out, nullptr, false), Json({{"called", false}})) << ram.out;
    // Statistics that cannot be read (no file, or a FIFO nobody writes) fail in one line.
    for (bool fifo : {false, true}) {
        root().remove("/proc/meminfo");
        if (fifo) {
            // Opening a FIFO for reading normally blocks until somebody writes to it. Nobody does
            // here, so a program that opened it like a plain file would hang instead of failing
            // with the message.
            ASSERT_EQ(::mkfifo(host("/proc/meminfo").c_str(), 0600), 0);
        }
        ram = runHost({"task", "free-ram"});
        EXPECT_EQ(ram.status, 1);
        EXPECT_EQ(Json::parse(ram.out, nullptr, false),
                  Json({{"called", true},
                        {"ok", false},
                        {"freed", 0.0},
                        {"text", "the memory statistics cannot be read"}}))
            << ram.out;
        // The library's own trace comes first, as it writes it: without a line break.
        EXPECT_EQ(ram.err,
                  "Failed to get VM statistics."
                  "tessaly-host: free-ram: the memory statistics cannot be read\n");
    }

    testsupport::makePermissionDatabase(root(), testsupport::systemPermissionDatabase(),
                                        {{"kTCCServiceCamera", "com.Example.App"}});
    testsupport::writeRecordingTool(
        root(), "/usr/bin/tccutil", "/tccutil-calls",
        "Successfully reset Camera approval status for com.Example.App");
    Outcome permissions = runHost({"permissions", "com.Example.App", "--reset", "Camera"});
    EXPECT_EQ(permissions.status, 0) << permissions.err;
    // The identifier is stored in mixed case and listed in small letters, while tccutil has to get
    // it as the user spelt it, as the recorded call below shows.
    EXPECT_EQ(Json::parse(permissions.out, nullptr, false),
              Json({{"reset", {{"service", "kTCCServiceCamera"}, {"ok", true}}},
                    {"permissions", {{"com.example.app", {"kTCCServiceCamera"}}}}}))
        << permissions.out;
    EXPECT_EQ(testsupport::recordedCalls(root(), "/tccutil-calls"),
              std::vector<std::string>{"reset Camera com.Example.App"});
    // The user has no permission database, and asking about permissions must not create one.
    EXPECT_FALSE(exists(testsupport::userPermissionDatabase(home())));
    // A reset that fails, or has no tool to run, names tccutil and why.
    const std::pair<std::function<void()>, std::string> failures[] = {
        {[&] { writeTool("/usr/bin/tccutil", "exit 70\n"); },
         "/usr/bin/tccutil ended with status 70"},
        {[&] { root().remove("/usr/bin/tccutil"); }, "/usr/bin/tccutil could not be started"},
    };
    for (const auto& [arrange, text] : failures) {
        // Each row first arranges its fault and then runs the same command. The rows depend on
        // their order: the second removes the script that the first has written.
        arrange();
        permissions = runHost({"permissions", "com.Example.App", "--reset", "Camera"});
        EXPECT_EQ(permissions.status, 1);
        EXPECT_EQ(Json::parse(permissions.out, nullptr, false)["reset"],
                  Json({{"service", "kTCCServiceCamera"}, {"ok", false}, {"text", text}}))
            << permissions.out;
        EXPECT_EQ(permissions.err, "tessaly-host: permissions: " + text + "\n");
    }
}

}  // namespace

namespace {

// Every item below a host folder with its type, mode and content, to tell a tree untouched.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> items;
    // The walk does not go into linked folders, and symlink_status describes a link itself, so a
    // link is recorded as a link. Paths are cut to what follows the folder. Times are not
    // recorded, so reading a file does not count as a change.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const auto status = e.symlink_status();
        std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<int>(status.permissions()));
        // The content is read for regular files alone; opening a FIFO, for instance, would block
        // the test.
        if (status.type() == std::filesystem::file_type::regular) {
            std::ifstream in(e.path(), std::ios::binary);
            what += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        items[e.path().string().substr(folder.size())] = what;
    }
    return items;
}

}  // namespace

// Without --user the engine works for the login name, whose home must then be under the root
// for whatever reads or writes there, the library's log included; a run refused for it leaves
// the root as it was. Commands that need no home run without one and make none.
TEST_F(TessalyHostTest, TheLoginNameNeedsAHomeOnlyWhereTheCommandUsesIt) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    // The tree holds a home for alice. If the test ran under that name, the commands below would
    // find a home and would not be refused, so the test has to stop here.
    ASSERT_NE(me, "alice");
    writeFile("/Users/alice/.Trash/old", "old");
    writeFile("/Users/alice/Library/Mail/V10/MailData/Envelope Index", "index");
    writeFile("/Volumes/data/file", "data");
    writeFile("/Volumes/data/other", "other");
    // A dd that works is provided so that the purgeable task cannot be refused merely for lack of
    // it; what is missing in these runs is the home.
    writeTool("/bin/dd", "exit 0\n");
    auto runAsLogin = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    // Taken after the last fixture is written, or those files themselves would count as changes.
    const auto before = snapshot(root().hostRoot());
    // Includes a disk-usage scan of /Users, which would be fine without a home elsewhere, as the
    // run on /Volumes/data below shows. An empty --user is refused even for modules, which needs
    // no home when the option is left out.
    const std::vector<std::vector<std::string>> refused = {
        {"scan", "trash", "--feature", "4"},
        {"scan", "large-old", "--feature", "5", "--summary"},
        {"clean", "trash", "--yes", "--feature", "4", "--select", "all"},
        {"scan", "disk-usage", "--feature", "6", "--path", host("/Users")},
        {"task", "mail"},
        {"task", "purgeable"},
        {"login-item", "off", "com.example.agent"},
        {"--user", "", "scan", "trash", "--feature", "4"},
        {"--user", "", "modules"},
    };
    for (const auto& args : refused) {
        Outcome r = runAsLogin(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_NE(runAsLogin({"task", "mail"}).err.find("/Users/" + me), std::string::npos);
    // One comparison covers all the refused runs, including any log or folder the program might
    // have made on the way.
    EXPECT_EQ(snapshot(root().hostRoot()), before);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"modules"},
             {"scan", "disk-usage", "--feature", "6", "--path", host("/Volumes/data"), "--summary"},
             {"shred", host("/Volumes/data/other")},
         }) {
        Outcome r = runAsLogin(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // The commands that succeeded without a home must not have created one in passing, while the
    // shredded file must really be gone.
    EXPECT_FALSE(exists("/Users/" + me));
    EXPECT_FALSE(exists("/Volumes/data/other"));
}

// Bad use, each in one line with exit status 2 and nothing on the standard output.
TEST_F(TessalyHostTest, BadOptionsAreRefusedInOneLine) {
    writeFile("/Users/alice/Documents/file", "a file");
    const std::string file = host("/Users/alice/Documents/file");
    const std::string folder = host("/Users/alice/Documents");
    // Each case pairs the arguments with words the error must contain, so a command refused for
    // some other reason still fails the test. The duplicate --user works because runHost has
    // already given one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"scan", "trash", "--feature", "4", "--feature", "3"}, "--feature is given twice"},
        {{"scan", "disk-usage", "--feature", "6", "--path", folder, "--path", folder},
         "--path is given twice"},
        {{"clean", "trash", "--yes", "--feature", "4", "--select", "all", "--select", "all"},
         "--select is given twice"},
        {{"--user", "alice", "modules"}, "--user is given twice"},
        {{"scan", "trash", "--feature", "4", "--path", folder}, "trash takes no --path"},
        {{"clean", "mail", "--yes", "--feature", "1", "--path", folder}, "mail takes no --path"},
        {{"scan", "duplicates", "--feature", "7", "--path", file}, file + " is not a folder"},
        {{"scan", "similar", "--feature", "8", "--path", file}, file + " is not a folder"},
        {{"scan", "disk-usage", "--feature", "6", "--path", file}, file + " is not a folder"},
        {{"clean", "duplicates", "--yes", "--feature", "7", "--path", file, "--select", "all"},
         file + " is not a folder"},
        {{"--catalogue", file, "modules"}, "module catalogue " + file + ":"},
    };
    for (const auto& [args, words] : bad) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 2) << words;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    }
    // The helper would add the good root first, so this run is written out in full. The program
    // has to check that its root is a folder and not just that it exists.
    Outcome notAFolder = run({kHost, "--root", file, "modules"});
    EXPECT_EQ(notAFolder.status, 2);
    EXPECT_EQ(notAFolder.err, "tessaly-host: --root " + file + " is not a folder\n");
}

TEST_F(TessalyHostTest, VersionAndHelp) {
    // The version project() gives in the build's CMakeLists.txt.
    std::ifstream lists(testsupport::sourceDir() + "/CMakeLists.txt");
    // The whole file is read into one string. The braces as second argument stand for the end
    // iterator and also keep the line from being read as a function declaration.
    const std::string text(std::istreambuf_iterator<char>(lists), {});
    const std::string mark = "project(Tessaly VERSION ";
    const size_t at = text.find(mark);
    ASSERT_NE(at, std::string::npos);
    // The number runs from the end of the mark to the next space. The project line therefore needs
    // something after the version, parted by a space; a bracket directly behind it would be taken
    // into the number.
    const std::string number =
        text.substr(at + mark.size(), text.find(' ', at + mark.size()) - at - mark.size());
    // Asking for the version needs neither a root nor a user.
    Outcome version = run({kHost, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tessaly-host " + number + "\n");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"help"},
                                               {"--help"},
                                               {"scan", "--help"},
                                               {"clean", "trash", "--yes", "--help"},
                                               {"shred", "-h"}}) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.rfind("usage: tessaly-host", 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

// An ordinary user's clean of a root-owned item, with no helper installed: the library's text
// stays, and beside it the words a person reads.
TEST_F(TessalyHostTest, AnOrdinaryUsersRefusedCleanSaysNotAnAdministrator) {
    TEMPROOT_REQUIRE_ROOT();
    // The fixture writes as root, and the two chown calls below cover just the home and its trash.
    // The folder Locked stays root's, so the ordinary user can see it but cannot remove what is in
    // it.
    writeFile("/Users/nob/.Trash/Locked/f", "x");
    chown("/Users/nob", testsupport::kNobodyUID, testsupport::kNogroupGID);
    chown("/Users/nob/.Trash", testsupport::kNobodyUID, testsupport::kNogroupGID);
    Outcome r =
        testsupport::runProgramAs(testsupport::kNobodyUID, testsupport::kNogroupGID,
                                  {kHost, "--root", root().hostRoot(), "--user", "nob", "clean",
                                   "trash", "--feature", "4", "--select", "all", "--yes"});
    EXPECT_EQ(r.status, 1) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    // The spelling is that of the library's text, which is passed on unchanged; the field next to
    // it carries the readable reason.
    EXPECT_EQ(j["desc"], "Get admain authorization fail!") << r.out;
    EXPECT_EQ(j["reason"], "not an administrator") << r.out;
    EXPECT_TRUE(exists("/Users/nob/.Trash/Locked/f"));
}

// The product's own items (its log, its support folder) are kept and said to be its own, not
// the system's, in the dry run and the clean.
TEST_F(TessalyHostTest, TheProductsOwnItemsAreNamedAsSuch) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string support = "/Users/" + me + "/Library/Application Support";
    writeFile(support + "/com.velmora.Klarevo/com.velmora.KlarevoFrameworkLog.txt", "log");
    writeFile(support + "/Other/f", "f");
    std::vector<std::string> argv = {
        kHost,       "--root", root().hostRoot(), "--user",      me,         "clean", "disk-usage",
        "--feature", "6",      "--path",          host(support), "--select", "all",   "--yes"};
    // The two runs differ in the last option alone, so what the dry run announces can be set
    // against what the clean does.
    std::vector<std::string> dryArgv = argv;
    dryArgv.push_back("--dry-run");
    Outcome dry = run(dryArgv);
    EXPECT_EQ(dry.status, 1) << dry.err;
    Json d = Json::parse(dry.out, nullptr, false);
    ASSERT_EQ(d["refused"].size(), 1u) << dry.out;
    // The dry run speaks of the support folder as a whole, while the clean below names the log
    // inside it, the item it met and kept.
    EXPECT_EQ(d["refused"][0]["reason"],
              "\u201ccom.velmora.Klarevo\u201d is this application's own");
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_EQ(j["errorFiles"].size(), 1u) << r.out;
    EXPECT_EQ(j["errorFiles"][0]["reason"],
              "\u201ccom.velmora.KlarevoFrameworkLog.txt\u201d is this application's own");
    // The run ends with status 1 for the one item it kept, but the unrelated folder beside it has
    // been removed. A refusal does not hold up the rest.
    EXPECT_TRUE(exists(support + "/com.velmora.Klarevo/com.velmora.KlarevoFrameworkLog.txt"));
    EXPECT_FALSE(exists(support + "/Other"));
}

// Each command's help shows its own entries; the whole help shows them all.
TEST_F(TessalyHostTest, EachCommandHasItsOwnHelp) {
    const Outcome all = runHost({"--help"});
    ASSERT_EQ(all.status, 0);
    // Counts the lines of a help text. A command's own help has to be shorter than the whole,
    // which a program that ignored the command would fail.
    const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown, notShown;
    };
    // The words that must not appear belong to other commands. For helper this includes
    // helper-tools, whose name begins alike, so choosing entries by the beginning of their name
    // would be caught.
    const std::vector<Case> cases = {
        {{"clean", "--help"},
         {"--dry-run", "--yes", "clean privacy", "disk-usage"},
         {"shred PATH"}},
        {{"help", "task"}, {"task dns|spotlight", "task free-ram"}, {"scan SCANNER", "--dry-run"}},
        {{"shred", "-h"}, {"shred PATH"}, {"clean SCANNER", "helper install"}},
        {{"helper", "--help"}, {"helper install|status|close"}, {"helper-tools"}},
    };
    for (const Case& c : cases) {
        Outcome r = runHost(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_LT(lines(r.out), lines(all.out)) << c.args[0];
        for (const auto& words : c.shown)
            EXPECT_NE(r.out.find(words), std::string::npos) << c.args[0] << ": " << words;
        for (const auto& words : c.notShown)
            EXPECT_EQ(r.out.find(words), std::string::npos) << c.args[0] << ": " << words;
    }
}

// An empty or extra argument is named in the one line that refuses it, a control character
// escaped, and every line carries the program's name.
TEST_F(TessalyHostTest, EmptyAndExtraArgumentsAreNamed) {
    // An empty argument is shown as a pair of quotes, since otherwise the message would end in
    // nothing. The line break inside --fr\nob has to be written as an escape, or the refusal would
    // take up two lines.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"scan", "trash", "--feature", "4", ""}, "scan takes no argument \"\""},
        {{"scan", "trash", "--feature", "4", "extra"}, "scan takes no argument extra"},
        {{"clean", "trash", "--feature", "4", "extra"}, "clean takes no argument extra"},
        {{"scan", "trash", "--feature", "4", "--fr\nob"}, "unknown scan option --fr\\nob"},
        {{"shred", ""}, "no such file or folder: \"\""},
        {{"modules", ""}, "modules: no such file: \"\""},
        {{"modules", "a", "b"}, "modules takes no argument b"},
        {{"permissions", ""}, "(BUNDLE_ID is \"\")"},
        {{"helper-tools", "x"}, "helper-tools takes no argument x"},
        {{"helper", "frob"}, "unknown helper command frob (install, status or close)"},
        {{"helper", "status", "extra"}, "helper status takes no argument extra"},
        {{"helper"}, "usage: helper install|status|close"},
        {{"--version", "extra"}, "--version takes no argument extra"},
        {{""}, "unknown command \"\""},
    };
    for (const auto& [args, words] : bad) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 2) << words;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tessaly-host: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    }
    // Written out in full, because runHost has already given a --user and a second one would be
    // refused for being repeated, before its value mattered.
    Outcome user = run({kHost, "--root", root().hostRoot(), "--user", "al\nice", "modules"});
    EXPECT_EQ(user.status, 2);
    EXPECT_EQ(std::count(user.err.begin(), user.err.end(), '\n'), 1) << user.err;
    EXPECT_NE(user.err.find("--user al\\nice: no home folder"), std::string::npos) << user.err;
}

// Refusals the library gives as a number or a bare word are said in words.
TEST_F(TessalyHostTest, ShredAndTaskRefusalsAreWords) {
    // The files' owner shreds in process, where the other name is seen.
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string a = "/Users/" + me + "/a";
    writeFile(a, "linked");
    // Gives the file a second name. Shredding overwrites the content, which both names share, so
    // going ahead would destroy what the other name still refers to.
    ASSERT_EQ(::link(host(a).c_str(), host(a + "2").c_str()), 0);
    Outcome shred = run({kHost, "--root", root().hostRoot(), "--user", me, "shred", host(a)});
    EXPECT_EQ(shred.status, 1);
    EXPECT_EQ(Json::parse(shred.out, nullptr, false)["paths"][a]["desc"],
              "has other names (hard links); not overwritten")
        << shred.out;
    // Read through the other name, the content is unchanged: the refusal came before any
    // overwriting.
    EXPECT_EQ(read(a + "2"), "linked");
    // Below a protected location: said so by name, not by the system's number.
    writeFile("/usr/lib/libsome.so", "lib");
    Outcome kept = run(
        {kHost, "--root", root().hostRoot(), "--user", me, "shred", host("/usr/lib/libsome.so")});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(Json::parse(kept.out, nullptr, false)["paths"]["/usr/lib/libsome.so"]["desc"],
              "“libsome.so” belongs to the system")
        << kept.out;
    EXPECT_EQ(read("/usr/lib/libsome.so"), "lib");
    // A file in a folder the user may not search is not said to be missing.
    if (::geteuid() == 0) {
        writeFile("/data/Private/secret", "1234567");
        // The folder belongs to root and nobody else may enter it. For the other account the file
        // cannot be looked up at all, and that has to be told apart from a file that does not
        // exist.
        chmod("/data/Private", 0700);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"shred", host("/data/Private/secret")},
              std::vector<std::string>{"clean", "trash", "--feature", "4", "--select-path",
                                       host("/data/Private/secret")}}) {
            std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", "alice"};
            argv.insert(argv.end(), args.begin(), args.end());
            Outcome denied =
                testsupport::runProgramAs(testsupport::kNobodyUID, testsupport::kNogroupGID, argv);
            EXPECT_EQ(denied.status, 2) << args[0];
            EXPECT_NE(denied.err.find("permission denied: " + host("/data/Private/secret")),
                      std::string::npos)
                << denied.err;
        }
    }

    // With the support folder in place, the missing dd is what the task stumbles over, and the
    // message names it.
    mkdir("/Users/alice/Library/Application Support/com.velmora.Klarevo");
    Outcome purgeable = runHost({"task", "purgeable"});
    EXPECT_EQ(purgeable.status, 1);
    EXPECT_EQ(Json::parse(purgeable.out, nullptr, false),
              Json({{"ok", false}, {"text", "/bin/dd is not installed under the root"}}))
        << purgeable.out;
    EXPECT_EQ(purgeable.err, "tessaly-host: purgeable: /bin/dd is not installed under the root\n");
}

// Unknown options and bad values are said first, before the root or the home is looked at: a
// root that is missing or a login without a home would otherwise be all a user hears.
TEST_F(TessalyHostTest, OptionErrorsComeBeforeTheRootAndTheHome) {
    // A path under the root that was never made. Each bad option is tried with this and with the
    // good root, and must give the same answer in both cases.
    const std::string missing = host("/no such root");
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--frob"}, "unknown option --frob"},
        {{"-V"}, "unknown option -V"},
        {{"scan", "trash", "--feature", "4", "--frob"}, "unknown scan option --frob"},
        {{"scan", "trash", "--feature", "four"}, "--feature needs a number"},
        {{"scan", "similar", "--feature", "8", "--path", "x", "--threshold", "40"},
         "--threshold needs a number from 0 to 36"},
        {{"clean", "trash", "--yes", "--feature", "4", "--select", "some"}, "--select takes all"},
        {{"clean", "privacy", "--yes", "--feature", "9", "--select-id", "x"}, "--select-id needs"},
        {{"scan", "uninstaller", "--feature", "11", "--app"}, "--app needs"},
        {{"task", "nap"}, "usage: task"},
        {{"helper", "frob"}, "tessaly-host: unknown helper command frob"},
        {{"login-item", "maybe", "x"}, "usage: login-item"},
        {{"permissions", "com.example.app", "--reset", "Nothing"}, "unknown service Nothing"},
        {{"frobnicate"}, "unknown command frobnicate"},
    };
    // Without --user the login name is the process's, which has no home under either root.
    for (const std::string& rootFolder : {root().hostRoot(), missing})
        for (const auto& [args, words] : bad) {
            // Neither root holds a home for the login name, and no --user is given. The words of
            // the option's own error still have to appear, which shows that the options are
            // checked first.
            std::vector<std::string> argv = {kHost, "--root", rootFolder};
            argv.insert(argv.end(), args.begin(), args.end());
            Outcome r = run(argv);
            EXPECT_EQ(r.status, 2) << words;
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        }
    Outcome emptyRoot = run({kHost, "--root", "", "modules"});
    EXPECT_EQ(emptyRoot.status, 2);
    EXPECT_EQ(emptyRoot.err, "tessaly-host: --root needs a folder\n");
    // Good options, then the root's and the home's own lines.
    Outcome noRoot = run({kHost, "--root", missing, "scan", "trash", "--feature", "4"});
    EXPECT_EQ(noRoot.status, 2);
    EXPECT_NE(noRoot.err.find("no such folder"), std::string::npos) << noRoot.err;
    Outcome noHome = run({kHost, "--root", root().hostRoot(), "scan", "trash", "--feature", "4"});
    EXPECT_EQ(noHome.status, 2);
    EXPECT_NE(noHome.err.find("no home folder"), std::string::npos) << noHome.err;
}

// A clean that removes more than was ticked one by one asks on the terminal first, never on the
// standard output; only yes goes on, and --yes answers for a script.
TEST_F(TessalyHostTest, AWideCleanAsksOnTheTerminalFirst) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string home = "/Users/" + me;
    // Puts back two items of 100 and 1 bytes, which is where the 2 items and 101 B of the expected
    // question come from. It runs before each case, since some of them remove the files.
    auto fill = [&] {
        writeFile(home + "/Downloads/big.bin", std::string(100, 'b'));
        writeFile(home + "/notes.txt", "n");
    };
    auto clean = [&](std::vector<std::string> args, std::optional<std::string> typed) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user",
                                         me,    "clean",  "disk-usage",      "--feature",
                                         "6",   "--path", host(home)};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions options;
        // An empty optional means that the program gets no terminal at all, while an empty string
        // is a terminal on which the input ends at once. The two lead to different messages.
        options.typed = std::move(typed);
        return testsupport::runProgram(argv, options);
    };
    const std::string all = "remove 2 items, 101 B, inside " + home + "? [y/N] ";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> typed;  // nullopt: no terminal
        std::string question;              // empty: none asked
        bool removed;
    };
    // Just y or yes goes on, in capitals too; an empty answer or any other word stops the clean.
    // With --yes nothing is asked, even though "n" is waiting. One folder ticked by name is asked
    // about as well, as it takes its content along.
    const std::vector<Case> cases = {
        {{"--select", "all"}, "n\n", all, false},
        {{"--select", "all"}, "", all, false},  // the end of input
        {{"--select", "all"}, "whatever\n", all, false},
        {{"--select", "all"}, "y\n", all, true},
        {{"--select", "all"}, "YES\n", all, true},
        {{"--select", "all", "--yes"}, "n\n", "", true},
        {{"--select-path", host(home + "/Downloads")},
         "n\n",
         "remove 1 item, 100 B, inside " + home + "? [y/N] ",
         false},
        {{"--select", "all"}, std::nullopt, "", false},  // nobody to answer: nothing goes
        {{"--select", "all", "--yes"}, std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        fill();
        Outcome r = clean(c.args, c.typed);
        const std::string what = c.args.back() + " " + c.typed.value_or("(no terminal)");
        if (c.question.empty())
            EXPECT_TRUE(r.terminal.empty()) << what << r.terminal;
        else
            EXPECT_NE(r.terminal.find(c.question), std::string::npos) << what << r.terminal;
        // The question belongs to the terminal. On the standard output it would end up in front of
        // the JSON in a script's pipe.
        EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << what;
        if (c.removed) {
            EXPECT_EQ(r.status, 0) << what << r.err;
            EXPECT_FALSE(Json::parse(r.out, nullptr, false).is_discarded()) << what << r.out;
        } else {
            // A clean that was not confirmed ends with status 1, not 2: the command was correct
            // but did nothing. The message tells a refusal apart from having nobody to ask, and in
            // that case points to --yes.
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_TRUE(r.out.empty()) << what << r.out;
            EXPECT_EQ(r.err, c.typed ? "tessaly-host: nothing removed: not confirmed\n"
                                     : "tessaly-host: nothing removed: no terminal to confirm; "
                                       "pass --yes\n")
                << what;
        }
        // The file is there exactly when the case expects no removal, so one line checks both
        // directions.
        EXPECT_EQ(exists(home + "/Downloads/big.bin"), !c.removed) << what;
    }
    // One file ticked by name, and a dry run, are not asked about.
    fill();
    Outcome one = clean({"--select-path", host(home + "/notes.txt")}, "n\n");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(one.terminal.empty()) << one.terminal;
    EXPECT_FALSE(exists(home + "/notes.txt"));
    Outcome dry = clean({"--select", "all", "--dry-run"}, "n\n");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(dry.terminal.empty()) << dry.terminal;
}

// On a terminal a clean ends with one line for a person, JSON with --json or into a pipe; a
// Ctrl-C says what went and ends with status 130, the rest in place.
TEST_F(TessalyHostTest, ACleanEndsWithALineForAPerson) {
    const std::string me = platform::accountName(::geteuid()).value_or("root");
    const std::string home = "/Users/" + me;
    auto fill = [&] {
        // The two files have 1500 and 500 bytes, shown in the closing line as 2.0 KB, so a KB is
        // 1000 bytes here. The measured folder is Stuff itself, and the items inside it are what
        // --select all removes.
        writeFile(home + "/Stuff/a.bin", std::string(1500, 'a'));
        writeFile(home + "/Stuff/b.bin", std::string(500, 'b'));
    };
    auto clean = [&](std::vector<std::string> extra, testsupport::RunOptions options) {
        std::vector<std::string> argv = {
            kHost,        "--root", root().hostRoot(), "--user", me,       "clean",
            "disk-usage", "--yes",  "--feature",       "6",      "--path", host(home + "/Stuff"),
            "--select",   "all"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return testsupport::runProgram(argv, options);
    };
    testsupport::RunOptions onTerminal;
    // The empty input gives the program a terminal without anything typed. The cleans here all
    // carry --yes, so no question waits for an answer.
    onTerminal.typed = "";
    onTerminal.outputOnTerminal = true;
    fill();
    Outcome line = clean({}, onTerminal);
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_NE(line.terminal.find("removed 2 items, 2.0 KB"), std::string::npos) << line.terminal;
    // A brace would betray JSON mixed in with the line meant for a person.
    EXPECT_EQ(line.terminal.find("{"), std::string::npos) << line.terminal;
    fill();
    Outcome json = clean({"--json"}, onTerminal);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.terminal.find("\"errorFiles\""), std::string::npos) << json.terminal;
    fill();
    // Default options connect the output to a pipe, and the same command then prints JSON without
    // being told to.
    Outcome piped = clean({}, {});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(Json::parse(piped.out, nullptr, false).is_discarded()) << piped.out;

    fill();
    testsupport::RunOptions interrupted;
    // The interrupt is sent as soon as the countdown appears on the error output. The pause of 60
    // seconds makes sure it arrives before the first removal, so the message can be expected to
    // say 0 items.
    interrupted.signalWhenErr = std::make_pair(std::string("the clean starts in"), SIGINT);
    Outcome stopped = clean({"--pause-before-clean", "60"}, interrupted);
    // The status follows the shell's habit for a program ended by a signal: 128 plus the number of
    // SIGINT, which is 2.
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("tessaly-host: interrupted: removed 0 items, 0 B; the rest "
                               "stays\n"),
              std::string::npos)
        << stopped.err;
    EXPECT_TRUE(stopped.out.empty()) << stopped.out;
    EXPECT_TRUE(exists(home + "/Stuff/a.bin"));
}

// The question counts what the clean would really remove: the ticked rows of the categories it
// cleans, as its dry run lists them (a group is no item, an empty one removes nothing).
TEST_F(TessalyHostTest, ThePrivacyQuestionCountsTheRowsThatWouldGo) {
    testsupport::makeSampleSafariHistory(home());
    testsupport::makeSampleChrome(home());
    // Both browsers have traces, but --category keeps the clean to Safari. The question must leave
    // out Chrome's rows, which --select all might tick too.
    const std::vector<std::string> base = {
        kHost,       "--root", root().hostRoot(), "--user", "alice",    "clean", "privacy",
        "--feature", "9",      "--category",      "Safari", "--select", "all"};
    std::vector<std::string> dryArgv = base;
    dryArgv.push_back("--dry-run");
    Outcome dry = run(dryArgv);
    ASSERT_EQ(dry.status, 0) << dry.err;
    Json rows = Json::parse(dry.out, nullptr, false);
    ASSERT_EQ(rows.size(), 1u) << dry.out;
    // The expected number is taken from the dry run and not written down, so it follows the sample
    // data. It has to be above 0, or the comparison below would prove nothing.
    const size_t listed = rows[0]["rows"].size();
    ASSERT_GT(listed, 0u);
    testsupport::RunOptions options;
    options.typed = "n\n";
    Outcome asked = testsupport::runProgram(base, options);
    EXPECT_EQ(asked.status, 1) << asked.err;
    // The search text stops before the plural, so it fits "1 item" as well as "2 items".
    EXPECT_NE(asked.terminal.find("remove " + std::to_string(listed) + " item"), std::string::npos)
        << "dry run lists " << listed << "; " << asked.terminal;
}

// Duplicates and similar take the folders the user chose; a repeat, a folder inside another and
// one reached through a link are left out with a line each, so no file is listed twice.
TEST_F(TessalyHostTest, SeveralFoldersAreSearchedOnceEach) {
    // Three equal files lie in A, in A/inner and in B, and C holds one of the same size but other
    // content. If a folder were searched twice, a file would turn up as a copy of itself.
    const std::string a = "/Users/alice/A", b = "/Users/alice/B";
    writeFile(a + "/one", std::string(600000, 'p'));
    writeFile(a + "/inner/two", std::string(600000, 'p'));
    writeFile(b + "/three", std::string(600000, 'p'));
    writeFile(b + "/note.txt", "not a copy of anything");  // so B is no copy of A/inner
    writeFile("/Users/alice/C/alone", std::string(600000, 'q'));
    symlink("/Users/alice/LinkToB", b);
    // Five paths are given and two remain, A and B. The others stand for the three ways to
    // overlap: inside another, the same again, and the same folder through a link. Each has its
    // own wording in the lines below.
    Outcome r = runHost({"scan", "duplicates", "--feature", "7", "--path", host(a), "--path",
                         host(a + "/inner"), "--path", host(b), "--path", host(a), "--path",
                         host("/Users/alice/LinkToB")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessaly-host: --path " + host(a + "/inner") + " lies inside --path " +
                         host(a) + ": left out\n" + "tessaly-host: --path " + host(a) +
                         " repeats --path " + host(a) + ": left out\n" + "tessaly-host: --path " +
                         host("/Users/alice/LinkToB") + " is --path " + host(b) +
                         " through a link: left out\n");
    Json j = Json::parse(r.out, nullptr, false);
    std::vector<std::string> members;
    for (const Json& group : j["feature"]["categoryInfo"][0]["childrens"])
        for (const Json& m : group["childrens"]) members.push_back(m["url"]);
    // Sorted because the order within the group is not what this test is about; that each file
    // occurs once is.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"file://" + a + "/inner/two",
                                                 "file://" + a + "/one", "file://" + b + "/three"}))
        << r.out;
    // A folder given after one inside it takes its place.
    Outcome wider = runHost({"scan", "duplicates", "--feature", "7", "--path", host(a + "/inner"),
                             "--path", host("/Users/alice"), "--summary"});
    EXPECT_EQ(wider.status, 0) << wider.err;
    EXPECT_NE(wider.err.find("--path " + host(a + "/inner") + " lies inside --path " +
                             host("/Users/alice")),
              std::string::npos)
        << wider.err;
    // The wider folder takes in A, B and C, and there is still one group: the link to B is not
    // followed, and the file in C has other content.
    EXPECT_NE(wider.out.find("total: 1 group"), std::string::npos) << wider.out;

    const auto picture = testsupport::photoLikeBitmap(96, 72, 4);
    for (const std::string& p : {a + "/p.png", b + "/p.png"})
        ASSERT_TRUE(testsupport::writeImage(root(), p, picture, platform::ImageFormat::PNG));
    Outcome similar = runHost(
        {"scan", "similar", "--feature", "8", "--path", host(a), "--path", host(b), "--summary"});
    EXPECT_EQ(similar.status, 0) << similar.err;
    EXPECT_NE(similar.out.find("total: 1 group"), std::string::npos) << similar.out;
}

// A folder the user may not read has no entries and counts 0 B: it is marked in the summary and
// the JSON, and counted apart, so the figures are not taken for its size.
TEST_F(TessalyHostTest, AnUnreadableFolderIsMarkedAndCountedApart) {
    TEMPROOT_REQUIRE_ROOT();
    writeFile("/data/Open/f", "12345");
    writeFile("/data/Private/secret", "1234567");
    // Root owns the folder and closes it to everyone else. The test reads the tree as another
    // account, which can see that the folder is there but not what is in it.
    chmod("/data/Private", 0700);
    // No --user is given: a disk-usage scan of a folder away from the homes does not need one.
    auto scanAsNobody = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {kHost,  "--root",     root().hostRoot(),
                                         "scan", "disk-usage", "--feature",
                                         "6",    "--path",     host("/data")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return testsupport::runProgramAs(testsupport::kNobodyUID, testsupport::kNogroupGID, argv);
    };
    Outcome summary = scanAsNobody({"--summary"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("  unreadable: 1 folder, counted as 0 B\n    ! /data/Private\n"),
              std::string::npos)
        << summary.out;
    Outcome json = scanAsNobody({});
    ASSERT_EQ(json.status, 0) << json.err;
    Json j = Json::parse(json.out, nullptr, false);
    std::map<std::string, bool> marked;
    // The last category's first child is the measured folder, as in the test of the large tree.
    // The entries themselves are the folders below /data.
    for (const Json& e : j["feature"]["categoryInfo"].back()["childrens"][0]["childrens"])
        marked[e["url"]] = e.value("unreadable", false);
    // The mark is left out of entries that can be read, and a missing one counts as false here.
    // The readable neighbour is checked too, so marking everything would fail.
    EXPECT_EQ(marked, (std::map<std::string, bool>{{"file:///data/Open/", false},
                                                   {"file:///data/Private/", true}}))
        << json.out;
    // The other scanners say what their walks could not read; a folder given that cannot be
    // read at all fails the scan.
    for (const auto& [scanner, feature] :
         std::vector<std::pair<std::string, std::string>>{{"duplicates", "7"}, {"similar", "8"}}) {
        for (const std::string& folder : {std::string("/data"), std::string("/data/Private")}) {
            Outcome r = testsupport::runProgramAs(
                testsupport::kNobodyUID, testsupport::kNogroupGID,
                {kHost, "--root", root().hostRoot(), "scan", scanner, "--feature", feature,
                 "--path", host(folder), "--summary"});
            // Tells the two cases apart. Below /data there is still something to search, so the
            // scan succeeds and lists the closed folder; given directly, nothing could be
            // searched, and a status of 0 would pass for a search without finds.
            const bool whole = folder == "/data/Private";
            EXPECT_EQ(r.status, whole ? 1 : 0) << scanner << " " << folder << r.err;
            EXPECT_NE(r.out.find("  unreadable: 1 folder, not searched\n    ! /data/Private\n"),
                      std::string::npos)
                << scanner << " " << folder << r.out;
            // Compares two truths: the error line about permission must be there when the given
            // folder itself is closed, and must be missing when just a part of it is.
            EXPECT_EQ(
                r.err.find("permission denied: nothing in it was searched") != std::string::npos,
                whole)
                << r.err;
        }
        Outcome j = testsupport::runProgramAs(testsupport::kNobodyUID, testsupport::kNogroupGID,
                                              {kHost, "--root", root().hostRoot(), "scan", scanner,
                                               "--feature", feature, "--path", host("/data")});
        // The JSON carries the same fact as the summary, as a list of logical paths.
        EXPECT_EQ(Json::parse(j.out, nullptr, false)["unreadable"], Json({"/data/Private"}))
            << j.out;
    }
}
