/*
 * Turns what was typed on the command line into checked values and words the lines a command
 * prints back. readOptions walks the arguments and fills a CleanOptions; logicalSelectPaths then
 * replaces its typed paths with logical ones, and confirmRemoval and pauseBeforeClean read the
 * same struct before a clean. Failures are reported either by fail, which prints one line and
 * hands back a status, or through an *error string the caller prints. The ready check, its
 * outcome, the feature types and the retained catalogue live in statics without a lock of their
 * own. So setReadyCheck has to come before the first ready(), and loadCatalogue before
 * catalogueFeatureType.
 */
#include "Options.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "Bytes.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/CommandLine.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"

namespace host {

// Returns the status instead of exiting, so a caller can write `return fail(...)`. In a function
// giving std::optional<int> the same statement yields an engaged optional, which means stop with
// this status.
int fail(const std::string& message, int status) {
    std::cerr << "tessaly-host: " << message << "\n";
    return status;
}

std::string shown(const std::string& argument) {
    if (argument.empty()) return "\"\"";
    std::string text;
    // The byte is read as unsigned so that UTF-8 bytes from 0x80 up are not negative and do not
    // fall into the `< 0x20` branch; they pass through unchanged. An escape byte, 0x1b, becomes
    // \x1b: digits[1], then digits[11]. A backslash is not escaped itself.
    for (unsigned char c : argument) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            static const char* digits = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

int refuseArgument(const std::string& command, const std::string& argument) {
    // A lone "-" has size 1 and so counts as a plain argument, not as an option.
    if (argument.size() > 1 && argument[0] == '-')
        return fail("unknown " + command + " option " + shown(argument));
    return fail(command + " takes no argument " + shown(argument));
}

std::string inWords(const std::string& text) {
    // The installation's refusals (the authorization step), one row each.
    static const std::pair<const char*, const char*> kWords[] = {
        {"Get admain authorization fail!", "not an administrator"},
        {"Create authorization fail!", "no authorization could be made"},
        {"Cann't Get Helper.Unkown reason.", "no privileged helper could be had"},
    };
    // The whole text has to match, byte for byte. The spellings in the table are therefore keys:
    // correcting one would stop it matching, and the raw text would be shown instead.
    for (const auto& [fixed, words] : kWords)
        if (text == fixed) return words;
    return text;
}

std::string refusalInWords(const std::string& path, const std::string& text) {
    static const std::string system = "” belongs to the system";
    // The suffix starts with the closing quotation mark, so cutting it leaves “X and the
    // replacement puts the mark back. The strict `>` asks for something in front of the suffix.
    // The ownership question is asked last, and with the trailing slash removed from the path; a
    // text that fails any of the three tests goes on to inWords.
    if (text.size() > system.size() &&
        text.compare(text.size() - system.size(), system.size(), system) == 0 &&
        platform::productsOwn(std::string(platform::withoutTrailingSlash(path))))
        return text.substr(0, text.size() - system.size()) + "” is this application's own";
    return inWords(text);
}

namespace {
std::function<std::optional<int>()>& readyCheck() {
    // Being local to the function, the holder is built on first use, so it exists whenever
    // setReadyCheck or ready first reaches it.
    static std::function<std::optional<int>()> check;
    return check;
}
}  // namespace

void setReadyCheck(std::function<std::optional<int>()> check) {
    readyCheck() = std::move(check);
}

std::optional<int> ready() {
    // Two layers: the outer optional says whether the check has run, the inner one is its result,
    // where nullopt means passed. Without a check, a pass is stored as well, so a check set after
    // the first call is not run.
    static std::optional<std::optional<int>> outcome;
    if (!outcome) outcome = readyCheck() ? readyCheck()() : std::nullopt;
    return *outcome;
}

void pauseBeforeClean(const CleanOptions& options) {
    if (options.pause <= 0) return;
    std::cerr << "tessaly-host: scanned; the clean starts in " << options.pause << " s"
              << std::endl;
    // A line on standard input starts it at once, so whoever changes the tree in the pause says
    // when it is done instead of racing the clock. The reader ends by the same deadline, and is
    // left to it when the loop is stopped first.
    auto lined = std::make_shared<std::atomic<bool>>(false);
    // The thread is detached and may outlive this call, so it holds the flag through a shared_ptr
    // and the seconds by value. Capturing `options` or a local by reference would leave it reading
    // a dead object.
    std::thread([lined, seconds = options.pause] {
        if (!platform::awaitInputLine(seconds)) return;
        *lined = true;
        // The flag is set before the empty block is posted, so when the loop wakes and tests its
        // condition it already finds true.
        platform::DispatchQueue::main().async([] {});  // wakes the loop
    }).detach();
    platform::RunLoop::main().runUntil([&] { return lined->load(); }, options.pause,
                                       platform::RunLoop::Watch::Posted);
}

std::optional<int> confirmRemoval(const CleanOptions& options, size_t named, size_t items,
                                  tessaly::Int64 bytes, const std::string& where) {
    // With --select all the question comes whatever the counts are. Otherwise it comes only when
    // more goes than was ticked: two ticked files give named 2 and items 2 and pass, while one
    // ticked folder counted as 6 items gives 6 > 1 and asks.
    if (options.yes || (!options.all && items <= named)) return std::nullopt;
    // Nobody can answer: a script, a pipe or cron removes this much only when it says so.
    if (!platform::isTerminal(0))
        return fail("nothing removed: no terminal to confirm; pass --yes", 1);
    // Builds, for instance, "remove 3 items, 1.5 KB, inside /a? [y/N] ". `where` brings its own
    // leading space, as removalPlace gives it, and the size with its commas is dropped when
    // nothing is known to be freed.
    std::string question = "remove " + counted(items, "item", "items");
    if (bytes > 0) question += ", " + shortBytes(bytes) + ",";
    question += where + "? [y/N] ";
    auto answer = platform::askTerminal(question);
    // No answer at all is treated like an empty one, which is a no.
    std::string word = answer.value_or("");
    // An answer of blanks only gives npos here, which erases the whole word. The next line then
    // finds npos too, and npos + 1 wraps to 0, a valid position in the empty string.
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t\r") + 1);
    // Lower-cases ASCII letters only, so the result does not depend on the locale.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "y" || word == "yes") return std::nullopt;
    return fail("nothing removed: not confirmed", 1);
}

bool forAPerson(const CleanOptions& options) {
    return !options.json && platform::isTerminal(1);
}

std::string keptList(const std::vector<Kept>& kept) {
    std::string line = counted(kept.size(), "item", "items") + ": ";
    constexpr size_t kShown = 3;
    for (size_t i = 0; i < kept.size() && i < kShown; ++i) {
        const Kept& k = kept[i];
        const std::string name(platform::lastComponent(k.path));
        // A reason that names its item says it all; another gets the name in front.
        const std::string why = refusalInWords(k.path, k.why);
        if (i > 0) line += ", ";
        // Without a reason the full path stands alone, since the last component would not tell
        // which item it is.
        line += why.empty()                           ? k.path
                : why.find(name) != std::string::npos ? why
                                                      : name + ": " + why;
    }
    // With five kept items three are written out and the line ends in " and 2 more".
    if (kept.size() > kShown) line += " and " + std::to_string(kept.size() - kShown) + " more";
    return line;
}

std::string cleanLine(size_t removed, tessaly::Int64 bytes, const std::vector<Kept>& kept,
                      const char* one, const char* many) {
    std::string line = "removed " + counted(removed, one, many);
    // Zero bytes are still printed; only a negative count leaves the size out.
    if (bytes >= 0) line += ", " + shortBytes(bytes);
    if (kept.empty()) return line;
    // keptList begins with its own count, "2 items: a, b". Everything before its first colon is
    // cut, leaving ": a, b", and the result reads "; 2 kept: a, b". This relies on no colon coming
    // before the one after the count; colons in paths or reasons come later and do no harm.
    const std::string list = keptList(kept);
    // "2 kept: ..." after the count of what went.
    return line + "; " + std::to_string(kept.size()) + " kept" + list.substr(list.find(':'));
}

std::string removalPlace(const std::vector<std::string>& folders, const std::string& scanner) {
    if (folders.empty()) return " found by the " + scanner + " scan";
    std::string text = " inside ";
    for (size_t i = 0; i < folders.size(); ++i) {
        // The last folder is joined with " and ", the ones before it with commas: three folders
        // give " inside /a, /b and /c".
        if (i > 0) text += i + 1 == folders.size() ? " and " : ", ";
        text += folders[i];
    }
    return text;
}

std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // refuse a good number.
    errno = 0;
    long long n = std::strtoll(text->c_str(), &end, 10);
    // The end pointer has to reach the terminating zero: "12x" stops at the x and is refused, and
    // so is text without digits, where the pointer stays at the start.
    if (*end != 0 || errno == ERANGE) return std::nullopt;
    return static_cast<tessaly::Int>(n);
}

std::optional<double> parseSeconds(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    double s = std::strtod(text->c_str(), &end);
    // `!(s >= 0)` is also true for NaN, which `s < 0` would let through. isfinite then refuses
    // "inf" and values too large for a double, such as 1e999.
    if (*end != 0 || !(s >= 0) || !std::isfinite(s)) return std::nullopt;
    return s;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string formatBytes(tessaly::Int64 n) {
    // Below 1000 the short form already shows the exact number, so the count in brackets would
    // repeat it.
    if (n < 1000) return shortBytes(n);
    return shortBytes(n) + " (" + std::to_string(n) + " bytes)";
}

std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id) {
    for (const auto& m : modules)
        for (const auto& f : m->featureInfo)
            if (f->finderID() == id) return f;
    return nullptr;
}

std::optional<std::string> pathFromCommandLine(const std::string& hostPath, PathUse use,
                                               std::string* error) {
    bool folder = false;
    int why = 0;
    // For Remove the last component is not followed, so that a link is named itself and not its
    // target. The other uses resolve it.
    auto abs = platform::existingHostPath(hostPath, use != PathUse::Remove, &folder, &why);
    if (!abs) {
        // A folder on the way that may not be searched hides what is there, if anything.
        *error =
            (why == EACCES ? "permission denied: " : "no such file or folder: ") + shown(hostPath);
        return std::nullopt;
    }
    if (!platform::hasFileSystemRoot()) return abs;
    const std::string root = platform::fileSystemRoot();
    // The slash added to the root keeps a sibling out: with root /r, the path /r2/x does not begin
    // with "/r/". The root itself has no such slash after it and needs the separate comparison.
    if (*abs == root || abs->rfind(root + "/", 0) == 0) return platform::toLogicalPath(*abs);
    if (use != PathUse::Read) {
        *error = hostPath + " lies outside the root " + root;
        return std::nullopt;
    }
    // Has an effect beyond the return value: the folder, or the parent folder of a file, is
    // registered so that the host path returned here can be read although it lies outside the
    // root.
    platform::addPassthroughFolder(folder ? *abs : std::string(platform::parentFolder(*abs)));
    return abs;
}

bool isFolder(const std::string& path) {
    bool folder = false;
    return platform::FileManager::defaultManager()->fileExists(path, &folder) && folder;
}

std::optional<std::vector<std::string>> scanFolders(const std::vector<std::string>& given,
                                                    PathUse use) {
    struct Folder {
        std::string typed, logical;
        bool linked;  // its last component is a link to the folder
    };
    std::vector<Folder> kept;
    // "/" needs its own case because adding a slash would give "//", which no ordinary path starts
    // with. A folder is not inside itself; equal paths are handled by the search for `same`.
    auto inside = [](const std::string& inner, const std::string& outer) {
        return outer == "/" ? inner != "/" : inner.rfind(outer + "/", 0) == 0;
    };
    // Uses fail only for its line and drops the status: a folder left out is a notice, and the
    // scan goes on with the others.
    auto leftOut = [](const Folder& f, const std::string& why) {
        fail("--path " + f.typed + " " + why + ": left out");
    };
    for (const auto& typed : given) {
        std::string error;
        auto logical = pathFromCommandLine(typed, use, &error);
        if (!logical) {
            fail("--path: " + error);
            return std::nullopt;
        }
        if (!isFolder(*logical)) {
            fail("--path: " + typed + " is not a folder");
            return std::nullopt;
        }
        // Looks the path up twice, once keeping its last component and once following it. If the
        // two differ, that component is a link, which only decides the wording of the notice
        // below.
        auto itself = platform::existingHostPath(typed, false);
        auto real = platform::existingHostPath(typed, true);
        Folder f{typed, *logical, itself && real && *itself != *real};
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const Folder& k) { return k.logical == f.logical; });
        if (same != kept.end()) {
            leftOut(f, f.linked || same->linked ? "is --path " + same->typed + " through a link"
                                                : "repeats --path " + same->typed);
            continue;
        }
        auto outer = std::find_if(kept.begin(), kept.end(),
                                  [&](const Folder& k) { return inside(f.logical, k.logical); });
        if (outer != kept.end()) {
            leftOut(f, "lies inside --path " + outer->typed);
            continue;
        }
        // No two folders in `kept` are equal or nested, and this loop keeps it so when an outer
        // folder comes after inner ones: /a/b, /a/c, then /a drops the first two and leaves /a.
        // The notice is written before erase, which invalidates the iterator and returns the next
        // one.
        for (auto k = kept.begin(); k != kept.end();) {
            if (inside(k->logical, f.logical)) {
                leftOut(*k, "lies inside --path " + f.typed);
                k = kept.erase(k);
            } else {
                ++k;
            }
        }
        kept.push_back(std::move(f));
    }
    std::vector<std::string> folders;
    for (const auto& f : kept) folders.push_back(f.logical);
    return folders;
}

namespace {

// Feature finderID -> "type", from the catalogue loadCatalogue read last.
std::map<tessaly::Int, std::string>& featureTypes() {
    static std::map<tessaly::Int, std::string> types;
    return types;
}

void noteFeatureTypes(const platform::PlistDict& root) {
    auto& types = featureTypes();
    // Emptied first so that types of a catalogue loaded earlier do not linger. Entries below that
    // lack the expected shape are skipped without an error, and for a finder that appears twice
    // emplace keeps the first type.
    types.clear();
    for (const auto& [name, module] : root) {
        const auto* md = module.asDict();
        const platform::PlistValue* list = md ? md->find("module") : nullptr;
        if (!list || !list->asArray()) continue;
        for (const auto& feature : *list->asArray()) {
            const auto* fd = feature.asDict();
            if (!fd) continue;
            const platform::PlistValue* finder = fd->find("finder");
            const platform::PlistValue* type = fd->find("type");
            if (finder && finder->asInteger() && type && type->asString())
                types.emplace(*finder->asInteger(), *type->asString());
        }
    }
}

enum class OptionRead { Taken, Other, Bad };

// Reads `option` into `o` when it is one of the clean options (its value, if any, from `next`):
// Taken, or Bad with the one-line reason in *error; Other for any other option.
OptionRead readCleanOption(const std::string& option, const OptionValue& next, CleanOptions& o,
                           std::string* error) {
    auto bad = [error](const char* reason) {
        *error = reason;
        return OptionRead::Bad;
    };
    if (option == "--feature") {
        o.featureID = parseInteger(next());
        // Tests whether a number was read, not its value, so 0 is accepted. The pause below is
        // tested the same way, and there 0 means no wait.
        if (!o.featureID) return bad("--feature needs a number");
    } else if (option == "--select") {
        auto v = next();
        if (!v || *v != "all") return bad("--select takes all");
        o.all = true;
    } else if (option == "--select-path") {
        auto v = next();
        if (!v || v->empty()) return bad("--select-path needs a path");
        o.paths.push_back(*v);
    } else if (option == "--yes") {
        o.yes = true;
    } else if (option == "--json") {
        o.json = true;
    } else if (option == "--dry-run") {
        o.dryRun = true;
    } else if (option == "--pause-before-clean") {
        auto s = parseSeconds(next());
        if (!s) return bad("--pause-before-clean needs seconds");
        o.pause = *s;
    } else {
        return OptionRead::Other;
    }
    return OptionRead::Taken;
}

}  // namespace

std::optional<int> readOptions(
    const std::vector<std::string>& args, size_t first, CleanOptions* clean,
    const std::function<std::optional<int>(const std::string& option, const OptionValue& next)>&
        handle) {
    // Only these name one more item each time; any other option given twice is bad use, not
    // the last one silently taken.
    // --path is for the scanners that take several folders; the others refuse a second.
    static const std::set<std::string> repeatable = {"--select-path", "--select-id", "--category",
                                                     "--app", "--path"};
    std::set<std::string> seen;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Reading a value moves the loop's own index, so the walk resumes after it. In "--feature
        // --yes" the value is "--yes", which then fails as a number and does not set the yes flag.
        const OptionValue next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // insert reports false in `second` when the option was seen before. Only arguments
        // starting with "--" are checked here; anything else goes on to the handler however often
        // it appears.
        if (a.rfind("--", 0) == 0 && !repeatable.count(a) && !seen.insert(a).second)
            return fail(a + " is given twice");
        if (clean) {
            std::string error;
            switch (readCleanOption(a, next, *clean, &error)) {
                case OptionRead::Taken:
                    // Continues the for loop, so the handler does not see this option. The break
                    // below leaves only the switch and falls through to the handler.
                    continue;
                case OptionRead::Bad:
                    return fail(error);
                case OptionRead::Other:
                    break;
            }
        }
        if (auto status = handle(a, next)) return status;
    }
    return std::nullopt;
}

bool logicalSelectPaths(CleanOptions& o, std::string* error) {
    // Rewrites each path in place and stops at the first bad one, with those before it already
    // converted. It is meant to run once per CleanOptions, since a second pass would take logical
    // paths for host paths.
    for (auto& p : o.paths) {
        auto logical = pathFromCommandLine(p, PathUse::Remove, error);
        if (!logical) {
            *error = "--select-path: " + *error;
            return false;
        }
        p = *logical;
    }
    return true;
}

std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>> loadCatalogue(
    const std::string& hostFile, std::string* error) {
    std::string file;
    if (!hostFile.empty()) {
        auto logical = pathFromCommandLine(hostFile, PathUse::Read, error);
        if (!logical) return std::nullopt;
        file = *logical;
    } else {
        file = tessaly::ModuleInformation::defaultModuleFile();
        if (file.empty()) {
            *error = "the application bundle has no Feature.plist";
            return std::nullopt;
        }
    }
    // Named as it was typed: the logical path under the root is not what the user wrote.
    const std::string& named = hostFile.empty() ? file : hostFile;
    platform::Error readError;
    auto root = platform::readPlistFile(file, &readError);
    if (!root) {
        *error = "cannot read module catalogue " + named + ": " + readError.localizedDescription;
        return std::nullopt;
    }
    if (!root->isDict()) {
        *error = "module catalogue " + named + " is not a dictionary";
        return std::nullopt;
    }
    // Runs only once the file has proved to be a dictionary, so a failed load leaves the types of
    // the previous catalogue in place.
    noteFeatureTypes(*root->asDict());
    return tessaly::ModuleInformation::getModule(*root->asDict());
}

void leaveToExit(std::vector<std::shared_ptr<tessaly::ModuleInformation>>&& modules) {
    // The vector is allocated and not deleted, because a plain static object would be destroyed at
    // exit along with all it holds. Moving the pointers in hands over ownership without copying
    // records, and appending lets several catalogues be left here.
    static auto* kept = new std::vector<std::shared_ptr<tessaly::ModuleInformation>>();
    kept->insert(kept->end(), std::make_move_iterator(modules.begin()),
                 std::make_move_iterator(modules.end()));
}

std::string catalogueFeatureType(tessaly::Int id) {
    // Uses find, since operator[] would add an empty entry for each unknown id.
    auto it = featureTypes().find(id);
    return it == featureTypes().end() ? std::string() : it->second;
}

}  // namespace host
