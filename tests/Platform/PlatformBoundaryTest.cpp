// Only Platform/ touches descriptors and makes file-system calls: every source above it is
// scanned for the headers of those calls and for the calls themselves. And every source folder
// belongs to a layer whose includes the build checks (cmake/Layers.cmake): the check itself is
// tried here on a tree of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

namespace {

namespace fs = std::filesystem;

// The folders above the platform layer.
const char* const kScanned[] = {"Quorvex", "Host", "Tessaly", "tools"};

// Compared with the whole text between the angle brackets, so an entry must carry its folder, as
// sys/stat.h does.
const char* const kForbiddenHeaders[] = {"fcntl.h",    "dirent.h",   "sys/stat.h", "unistd.h",
                                         "sys/file.h", "filesystem", "fstream"};

// Names no member or local function here is called: flagged however they are written.
const std::set<std::string> kDistinctCalls = {
    "openat",    "openat2",   "creat",    "fstat",      "fstatat",  "lstat",    "statx",
    "faccessat", "unlinkat",  "renameat", "renameat2",  "mkdirat",  "opendir",  "fdopendir",
    "readdir",   "closedir",  "pread",    "pwrite",     "readv",    "writev",   "fsync",
    "fdatasync", "ftruncate", "fchmod",   "fchmodat",   "fchown",   "fchownat", "lchown",
    "linkat",    "symlinkat", "readlink", "readlinkat", "realpath", "mkstemp",  "mkostemp",
    "dup2",      "lseek",     "fopen",    "utimensat",  "futimens", "getcwd",   "chdir",
    "flock",     "symlink"};
// Names that members share (file.open(...), log.write(...)): flagged only as the global
// (::open) or standard (std::rename) function.
const std::set<std::string> kCommonCalls = {"open",  "stat",  "unlink", "rename",   "mkdir",
                                            "rmdir", "read",  "write",  "close",    "access",
                                            "chmod", "chown", "link",   "truncate", "dup"};

// One allowed finding in one file. It excuses only the pair of file and what, so a file excused
// for a header is still reported for a forbidden call.
struct Exception {
    const char* file;  // relative to the source folder
    const char* what;  // a header or a call
    const char* why;
};
// The scan test fails for an entry that matched nothing, so an entry has to go together with the
// code that needed it.
const Exception kExceptions[] = {
    {"Host/tessaly-host/ProgressBar.cpp", "unistd.h",
     "isatty on standard error decides whether to draw; no file is touched"},
    {"Tessaly/Scan/DiskAnalysis/DiskAnalysisService.cpp", "sys/stat.h",
     "tests the modes the listing already read (S_ISDIR); it makes no call"},
};

bool excepted(const std::string& file, const std::string& what) {
    return std::any_of(std::begin(kExceptions), std::end(kExceptions),
                       [&](const Exception& e) { return file == e.file && what == e.what; });
}

// The text with comments and string and character literals blanked (lines kept), so that
// neither a comment nor a message counts.
std::string codeOnly(const std::string& text) {
    // Blanking replaces one character by one space in a copy, so words on either side of a comment
    // stay apart.
    std::string out = text;
    enum { code, line, block, str, chr } state = code;
    for (size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        char next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (state) {
            case code:
                if (c == '/' && next == '/') {
                    state = line;
                } else if (c == '/' && next == '*') {
                    state = block;
                } else if (c == '"') {
                    // #include <...> keeps its angle brackets; quoted includes are our own.
                    state = str;
                    // Skips the blanking below, so the opening quote stays and only what the
                    // literal holds is blanked.
                    continue;
                } else if (c == '\'') {
                    state = chr;
                    continue;
                } else {
                    continue;
                }
                // Only the first slash is blanked here. The second character of the mark is
                // handled on the next turn, already in the new state.
                out[i] = ' ';
                break;
            case line:
                // The newline is kept: without it the next line would join this one, and an
                // #include there could be missed.
                if (c == '\n')
                    state = code;
                else
                    out[i] = ' ';
                break;
            case block:
                if (c == '*' && next == '/') {
                    out[i] = out[i + 1] = ' ';
                    ++i;
                    state = code;
                } else if (c != '\n') {
                    out[i] = ' ';
                }
                break;
            case str:
            case chr:
                // An escaped character is blanked together with its backslash, so an escaped quote
                // does not end the literal. A backslash before a newline falls to the last branch,
                // which blanks it and keeps the newline.
                if (c == '\\' && next != '\n') {
                    out[i] = out[i + 1] = ' ';
                    ++i;
                } else if (c == (state == str ? '"' : '\'')) {
                    state = code;
                } else if (c != '\n') {
                    out[i] = ' ';
                }
                break;
        }
    }
    return out;
}

bool identChar(char c) {
    // A plain char may be negative for bytes beyond ASCII, and isalnum is undefined for such
    // values without the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// What a source includes or calls that only the platform may: "include <x>" and "call x".
std::vector<std::string> findings(const std::string& text) {
    // Two passes over the blanked text: line by line for includes, then name by name for calls.
    // The result lists includes first, then calls, each in source order with repeats kept, and the
    // table test depends on that order.
    std::vector<std::string> found;
    const std::string code = codeOnly(text);
    std::istringstream lines(code);
    for (std::string l; std::getline(lines, l);) {
        size_t at = l.find_first_not_of(" \t");
        if (at == std::string::npos || l[at] != '#') continue;
        size_t inc = l.find("include", at);
        size_t open = l.find('<', at);
        // The search for > starts at the <, so the length computed below cannot go negative.
        // Without a < the next test drops the line anyway.
        size_t close = l.find('>', open == std::string::npos ? at : open);
        if (inc == std::string::npos || open == std::string::npos || close == std::string::npos)
            continue;
        // For #include <sys/stat.h> the < is at 9 and the > at 20, so 20 - 9 - 1 = 10 characters
        // are taken from position 10.
        std::string header = l.substr(open + 1, close - open - 1);
        for (const char* h : kForbiddenHeaders)
            if (header == h) found.push_back("include <" + header + ">");
    }
    for (size_t i = 0; i < code.size();) {
        if (!identChar(code[i]) || (i > 0 && identChar(code[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < code.size() && identChar(code[end])) ++end;
        std::string name = code.substr(i, end - i);
        // Spaces and newlines may stand before the parenthesis; a name with no parenthesis after
        // it is not a call.
        size_t after = code.find_first_not_of(" \t\n", end);
        bool call = after != std::string::npos && code[after] == '(';
        bool distinct = kDistinctCalls.count(name) > 0, common = kCommonCalls.count(name) > 0;
        if (call && (distinct || common)) {
            // What stands before the name: "::" (and its qualifier), "." or "->", or a word.
            size_t b = i;
            while (b > 0 && (code[b - 1] == ' ' || code[b - 1] == '\t' || code[b - 1] == '\n')) --b;
            bool member = b > 0 && (code[b - 1] == '.' ||
                                    (b > 1 && code[b - 1] == '>' && code[b - 2] == '-'));
            bool scoped = b > 1 && code[b - 1] == ':' && code[b - 2] == ':';
            std::string qualifier, word;
            if (scoped) {
                // b - 2 is the first colon, and q walks back over the word before it. std::rename
                // gives the qualifier std, LogService::write gives LogService, and ::open after a
                // space gives an empty one.
                size_t q = b - 2;
                while (q > 0 && identChar(code[q - 1])) --q;
                qualifier = code.substr(q, b - 2 - q);
            } else if (b > 0 && identChar(code[b - 1])) {
                size_t w = b;
                while (w > 0 && identChar(code[w - 1])) --w;
                word = code.substr(w, b - w);
            }
            bool global = scoped && (qualifier.empty() || qualifier == "std");
            // A word before the name makes it a declaration ("int close(...)"), unless it is
            // a keyword that starts an expression.
            bool declaration = !word.empty() && word != "return" && word != "else" && word != "do";
            // A shared name counts only in its global or std form. A distinct name also counts
            // when written bare, but not as a member or in a declaration: x.fsync() gives nothing,
            // while return realpath(p, buf) is reported.
            if (!member && (global || (distinct && !scoped && !declaration)))
                found.push_back("call " + name);
        }
        i = end;
    }
    return found;
}

TEST(PlatformBoundaryTest, TheScanFindsCallsAndHeadersAndNothingElse) {
    // found is the complete expected result in order, so a row fails on an extra finding as well
    // as on a missing one. Rows with an empty list pin down what must stay unreported.
    struct Case {
        const char* code;
        std::vector<std::string> found;
    } cases[] = {
        {"#include <fcntl.h>\n#include <sys/stat.h>\n#include <string>",
         {"include <fcntl.h>", "include <sys/stat.h>"}},
        {"#  include <unistd.h>", {"include <unistd.h>"}},
        {"int fd = ::open(p, 0); ::close(fd);", {"call open", "call close"}},
        {"if (fstatat(d, n, &st, 0) != 0) return;", {"call fstatat"}},
        {"return realpath(p, buf);", {"call realpath"}},
        {"std::rename(a, b);", {"call rename"}},
        {"file.open(p); log->write(x); handle.close();", {}},
        {"void write(LogLevel l); int close(const std::string& s);", {}},
        {"void LogService::write(int l) { write(l); }", {}},
        {"bool ok = platform::statAt(d, n).ok(); x.fsync();", {}},
        {"// ::unlink(p);\n/* fsync(fd) */ auto s = \"::open(x)\";", {}},
        {"#include \"Platform/FileSystem/NoFollow.h\"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(findings(c.code), c.found);
    }
}

TEST(PlatformBoundaryTest, NoSourceAbovePlatformTouchesFilesItself) {
    const fs::path root = testsupport::sourceDir();
    std::vector<std::string> problems;
    std::set<std::string> exceptionsUsed;
    size_t scanned = 0;
    for (const char* folder : kScanned) {
        // A missing folder is skipped without a report; the count of scanned files below is what
        // catches a wrong root.
        if (!fs::exists(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            ++scanned;
            for (const auto& f : findings(text.str())) {
                // "include <unistd.h>" is cut after the space to <unistd.h> and then loses its
                // first and last character, leaving unistd.h. "call open" needs only the first
                // cut.
                std::string what = f.substr(f.find(' ') + 1);
                if (what.front() == '<') what = what.substr(1, what.size() - 2);
                if (excepted(rel, what)) {
                    exceptionsUsed.insert(rel + " " + what);
                    continue;
                }
                problems.push_back(rel + ": " + f);
            }
        }
    }
    // Without this floor a wrong root would scan nothing, and the empty list of problems would
    // look like success.
    EXPECT_GT(scanned, 100u) << "the source folder was not found: " << root;
    std::string list;
    for (const auto& p : problems) list += "  " + p + "\n";
    EXPECT_TRUE(problems.empty())
        << "file-system calls above Platform/ (use Platform/FileSystem/NoFollow.h, FileManager or "
           "another platform call):\n"
        << list;
    // An exception nobody needs any more goes from the list.
    for (const auto& e : kExceptions)
        EXPECT_TRUE(exceptionsUsed.count(std::string(e.file) + " " + e.what))
            << "unused exception: " << e.file << " " << e.what;
}

// The layer map the build writes for its include check: per layer, its folders (with their
// sub-folders), its direct folders (their files only) and the layers it uses.
struct Layer {
    std::string name;
    std::vector<std::string> folders, direct, uses;
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Reads one key per line, with its value after the first space. A file that cannot be opened gives
// an empty list, so the caller has to check the size.
std::vector<Layer> readLayers(const fs::path& map) {
    std::ifstream in(map);
    std::vector<Layer> layers;
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        // A layer line opens a new entry, and the lines after it fill the last one. Lines before
        // the first layer are dropped, since back() on an empty vector is undefined.
        if (key == "layer") layers.push_back({rest, {}, {}, {}});
        if (layers.empty()) continue;
        if (key == "folders") layers.back().folders = words(rest);
        if (key == "direct") layers.back().direct = words(rest);
        if (key == "uses") layers.back().uses = words(rest);
    }
    return layers;
}

// The layer of the longest folder holding the file (a relative path), empty when none does.
std::string layerOf(const std::vector<Layer>& layers, const std::string& file) {
    std::string best;
    size_t bestLength = 0;
    const std::string folderOfFile = fs::path(file).parent_path().generic_string();
    // Map order does not decide between nested folders: with A in one layer and A/B in another, a
    // file in A/B matches at lengths 1 and 3, and 3 wins. For equal lengths the first match stays,
    // because the comparison is strict.
    for (const auto& l : layers) {
        // The added slash keeps a folder L from claiming Lib/x.h; rfind from position 0 tests only
        // the start of the path.
        for (const auto& f : l.folders)
            if (file.rfind(f + "/", 0) == 0 && f.size() > bestLength) best = l.name, bestLength = f.size();
        // A direct folder must be the file's own folder: T takes T/t.h and not T/sub/t.h.
        for (const auto& f : l.direct)
            if (folderOfFile == f && f.size() > bestLength) best = l.name, bestLength = f.size();
    }
    return best;
}

TEST(PlatformBoundaryTest, EverySourceFolderBelongsToALayer) {
    const fs::path root = testsupport::sourceDir();
    const auto layers = readLayers(fs::path(testsupport::binaryDir()) / "layers.txt");
    // Stops here when the map is missing or too short; otherwise source files would be listed as
    // outside a layer for no fault of theirs.
    ASSERT_GT(layers.size(), 10u) << "no layer map in " << testsupport::binaryDir();
    std::set<std::string> outside;
    size_t seen = 0;
    // Every folder of the tree but the tests' and the builds' (any folder a build configured).
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() &&
            ((it.depth() == 0 && (name == "tests" || name.rfind("build", 0) == 0)) ||
             name.rfind(".", 0) == 0 || fs::exists(entry.path() / "CMakeCache.txt"))) {
            // Must come before the iterator advances: it is the ++it of the loop that would
            // descend into this folder.
            it.disable_recursion_pending();
            continue;
        }
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        ++seen;
        if (layerOf(layers, rel).empty()) outside.insert(fs::path(rel).parent_path().string());
    }
    EXPECT_GT(seen, 300u);
    std::string list;
    for (const auto& f : outside) list += "  " + f + "\n";
    EXPECT_TRUE(outside.empty())
        << "source folders in no layer (add them to a layer in CMakeLists.txt):\n" << list;
}

// The build's include check on a tree of five layers: low; mid and side, which use low; top
// (the files directly in T/), which uses mid; and a program's folder P above them all. Each
// layer's header exists, as does a test fixture in no layer.
TEST(PlatformBoundaryTest, TheLayerCheckRefusesEveryIncludeOfALayerNotBelow) {
    testsupport::TempRoot tree;
    // uses names only the layers directly below, so top reaches low through mid. folders covers
    // sub-folders too, which puts L/deep in low.
    tree.writeFile("/layers.txt",
                   "layer low\nfolders L\ndirect \nuses \n"
                   "layer mid\nfolders M\ndirect \nuses low\n"
                   "layer side\nfolders S\ndirect \nuses low\n"
                   "layer top\nfolders \ndirect T\nuses mid\n"
                   "layer prog\nfolders P\ndirect \nuses top\n");
    // Written once, as the cases do not remove it. The file has to exist, or its case would be
    // refused for a missing file and not for having no layer.
    tree.writeFile("/tests/support/TempRoot.h", "");
    // A row adds file, holding code, to the tree and checks layer. P/p.cpp may include L/l.h by
    // way of top, mid and low; S/s.h may not include M/m.h, as side uses only low.
    struct Case {
        const char* layer;
        const char* file;
        const char* code;
        const char* refusal;  // the one line the check prints; empty when it passes
    } cases[] = {
        {"mid", "M/m.cpp", "#include \"M/m.h\"\n#include \"L/l.h\"\n", ""},
        {"top", "T/t.cpp", "#include \"L/l.h\"\n", ""},  // through mid
        {"mid", "M/m.cpp", "// #include \"T/t.h\"\n", ""},
        {"low", "L/deep/d.cpp", "#include \"../l.h\"\n#include \"d.h\"\n", ""},
        {"mid", "M/m.cpp", "#include <vector>\n#include <L/l.h>\n", ""},
        {"prog", "P/p.cpp", "#include \"p.h\"\n#include \"L/l.h\"\n", ""},
        {"mid", "M/m.cpp", "#include \"tests/support/TempRoot.h\"\n",
         "M/m.cpp:1: includes \"tests/support/TempRoot.h\": tests/support/TempRoot.h is in no layer"},
        {"low", "L/l.cpp", "#include \"../M/m.h\"\n",
         "L/l.cpp:1: includes \"../M/m.h\": layer low may not use layer mid"},
        {"low", "L/l.cpp", "#include <M/m.h>\n",
         "L/l.cpp:1: includes <M/m.h>: layer low may not use layer mid"},
        {"top", "T/t.cpp", "#include \"P/p.h\"\n",
         "T/t.cpp:1: includes \"P/p.h\": layer top may not use layer prog"},
        {"mid", "M/m.cpp", "#include \"M/gone.h\"\n",
         "M/m.cpp:1: includes \"M/gone.h\": no file of the tree has that name"},
        {"low", "L/l.cpp", "#include <vector>\n  #  include \"M/m.h\"\n",
         "L/l.cpp:2: includes \"M/m.h\": layer low may not use layer mid"},
        {"low", "L/deep/l.h", "#include \"T/t.h\"\n",
         "L/deep/l.h:1: includes \"T/t.h\": layer low may not use layer top"},
        {"side", "S/s.h", "#include \"M/m.h\"\n",
         "S/s.h:1: includes \"M/m.h\": layer side may not use layer mid"},
        {"mid", "M/m.h", "#include \"T/t.h\"\n",
         "M/m.h:1: includes \"T/t.h\": layer mid may not use layer top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.code);
        // The script is told a layer and not a file, so a source left by an earlier case could be
        // checked again and add its refusal to this one's output.
        for (const char* folder : {"/L", "/M", "/S", "/T", "/P"}) fs::remove_all(tree.host(folder));
        // These come before the file of the case, since some cases put their code in one of them,
        // such as M/m.h; the other order would empty it.
        for (const char* header : {"/L/l.h", "/L/deep/d.h", "/M/m.h", "/S/s.h", "/T/t.h", "/P/p.h"})
            tree.writeFile(header, "");
        tree.writeFile(std::string("/") + c.file, c.code);
        const std::string stamp = tree.host("/stamp");
        // A stamp left by a passing case would hide that this run wrote none.
        fs::remove(stamp);
        const auto outcome = testsupport::runProgram(
            {TESSALY_PYTHON, testsupport::sourceDir() + "/cmake/check-layers.py",
             tree.hostRoot(), tree.host("/layers.txt"), c.layer, stamp});
        if (*c.refusal) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err, std::string(c.refusal) + "\n");
            EXPECT_FALSE(fs::exists(stamp));
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_TRUE(fs::exists(stamp));
        }
    }
}

}  // namespace
