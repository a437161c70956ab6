// tessaly-host run as a program over a fixture tree, its totals checked against du.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

extern char** environ;

namespace {

using Json = nlohmann::json;

using Outcome = testsupport::ProgramOutcome;

Outcome run(const std::vector<std::string>& argv) {
    return testsupport::runProgram(argv);
}

const std::string kHost = TESSALY_BINARY_DIR "/tessaly-host";

class TessalyHostTest : public testsupport::TempRootTest {
  protected:
    Outcome runHost(std::vector<std::string> args) {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", "alice"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    Json scan(const std::vector<std::string>& args) {
        Outcome r = runHost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }

    // du's apparent size of every non-folder item below a logical folder, by logical path.
    std::map<std::string, long long> duFiles(const std::string& logical) {
        std::map<std::string, long long> sizes;
        Outcome r = run({"/usr/bin/du", "-ab", "--apparent-size", host(logical)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        const std::string prefix = root().hostRoot();
        while (std::getline(lines, line)) {
            size_t tab = line.find('\t');
            std::string path = line.substr(tab + 1);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            sizes[path.substr(prefix.size())] = std::stoll(line.substr(0, tab));
        }
        return sizes;
    }

    static long long below(const std::map<std::string, long long>& sizes, const std::string& dir) {
        long long sum = 0;
        for (auto& [path, size] : sizes)
            if (path.rfind(dir + "/", 0) == 0) sum += size;
        return sum;
    }
};

}  // namespace

TEST_F(TessalyHostTest, TrashTotalsAgreeWithDu) {
    const std::string trash = "/Users/alice/.Trash";
    for (int d = 0; d < 5; ++d)
        for (int f = 0; f < 40; ++f)
            writeFile(trash + "/Folder " + std::to_string(d) + "/sub/f" + std::to_string(f),
                      std::string(static_cast<size_t>(d * 100 + f), 'x'));
    writeFile(trash + "/report.pdf", std::string(1234, 'r'));
    writeFile(trash + "/.DS_Store", std::string(12, 'd'));
    writeFile(trash + "/big.iso", static_cast<std::int64_t>(5) << 30);  // sparse
    writeFile(trash + "/App.app/Contents/MacOS/app", std::string(999, 'a'));
    symlink(trash + "/link", "/Users/alice/Documents");

    Json j = scan({"scan", "trash", "--feature", "4"});
    auto du = duFiles(trash);
    long long duTotal = 0;
    for (auto& [path, size] : du) duTotal += size;

    EXPECT_EQ(j["done"].get<long long>(), duTotal);
    const Json& category = j["feature"]["categoryInfo"][0];
    EXPECT_EQ(category["size"].get<long long>(), duTotal);
    ASSERT_EQ(category["childrens"].size(), 10u);
    for (const Json& e : category["childrens"]) {
        std::string url = e["url"].get<std::string>();
        std::string path = url.substr(std::string("file://").size());
        if (path.back() == '/') path.pop_back();
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '%' && i + 2 < path.size()) {
                decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += path[i];
            }
        }
        long long expected = du.count(decoded) ? du.at(decoded) : below(du, decoded);
        EXPECT_EQ(e["size"].get<long long>(), expected) << decoded;
        EXPECT_FALSE(e["canDelete"].get<bool>());
    }
    EXPECT_TRUE(j["singleDone"].empty());
    ASSERT_FALSE(j["percent"].empty());
    EXPECT_EQ(j["percent"].back().get<double>(), 1.0);
}

TEST_F(TessalyHostTest, MailTotalsAgreeWithDuOverTheAttachments) {
    const std::string mail = "/Users/alice/Library/Mail";
    for (int b = 0; b < 4; ++b)
        for (int f = 0; f < 25; ++f)
            writeFile(mail + "/V9/Box" + std::to_string(b) + ".mbox/Attachments/" +
                          std::to_string(f) + "/part" + std::to_string(f) + ".bin",
                      std::string(static_cast<size_t>(b * 50 + f + 1), 'm'));
    writeFile(mail + "/V9/Box0.mbox/Messages/1.emlx", std::string(500, 'e'));
    writeFile(mail + "/V9/Attachments/shallow.pdf", std::string(500, 's'));

    Json j = scan({"scan", "mail", "--feature", "1"});
    long long duAttachments = 0;
    for (auto& [path, size] : duFiles(mail))
        if (path.find("/Attachments/") != std::string::npos &&
            path.find("shallow") == std::string::npos)
            duAttachments += size;
    const Json& first = j["done"]["0"];
    EXPECT_EQ(first["totals"]["fileSize"].get<long long>(), duAttachments);
    EXPECT_EQ(first["totals"]["fileNumber"].get<long long>(), 100);
    EXPECT_EQ(first["entries"].size(), 100u);
    EXPECT_TRUE(j["done"]["1"]["entries"].empty());
    ASSERT_EQ(j["singleDone"].size(), 2u);
    long long single0 = -1;
    for (const Json& s : j["singleDone"])
        if (s["index"] == 0) single0 = s["size"].get<long long>();
    EXPECT_EQ(single0, duAttachments);
}

TEST_F(TessalyHostTest, StoppedScanStillPrintsItsCompletion) {
    for (int f = 0; f < 50; ++f) writeFile("/Users/alice/.Trash/f" + std::to_string(f), "data");
    Json j = scan({"scan", "trash", "--feature", "4", "--stop-after", "0"});
    EXPECT_TRUE(j["done"].is_number());
    ASSERT_FALSE(j["percent"].empty());
    EXPECT_EQ(j["percent"].back().get<double>(), 1.0);
}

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
    };
    for (const auto& args : bad) {
        Outcome r = runHost(args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Linux names may be any bytes: such items are measured and listed like any other, under a
// readable title.
TEST_F(TessalyHostTest, NamesThatAreNotUtf8AreMeasuredAndListed) {
    const std::string trash = "/Users/alice/.Trash";
    const std::string caches = "/Users/alice/Library/Caches";
    writeFile(trash + "/bad\xff/inner", std::string(1000, 'b'));
    writeFile(trash + "/good", std::string(1500, 'g'));
    writeFile(caches + "/c\xfe/data", std::string(700, 'c'));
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
        if (j["done"].is_number()) {
            total = j["done"].get<long long>();
            for (const Json& category : j["feature"]["categoryInfo"])
                for (const Json& e : category["childrens"]) {
                    entries.push_back(e);
                    for (const Json& inner : e["childrens"]) entries.push_back(inner);
                }
        } else {
            for (const auto& [index, result] : j["done"].items()) {
                total += result["totals"]["fileSize"].get<long long>() +
                         result["totals"]["folderSize"].get<long long>();
                for (const Json& e : result["entries"]) entries.push_back(e);
            }
        }
        EXPECT_EQ(total, c.total) << c.args[0];
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Json& e) { return e["url"] == c.url; });
        ASSERT_NE(it, entries.end()) << c.args[0] << ": no entry " << c.url;
        EXPECT_EQ((*it)["title"], c.title) << c.args[0];
    }
}
