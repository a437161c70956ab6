#pragma once
// Option values, paths and look-ups shared by the host's commands, and their one error exit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {
class FeatureInformation;
class ModuleInformation;
}  // namespace tessaly

namespace host {

// Writes "tessaly-host: MESSAGE" on standard error and gives the exit status.
int fail(const std::string& message, int status = 2);

// An argument as an error line shows it: "" for an empty one, control characters escaped
// (\n, \t, \xHH), so every line stays one line and says what was typed.
std::string shown(const std::string& argument);
// The refusal of an argument a command does not take: "unknown COMMAND option X" for an option,
// "COMMAND takes no argument X" for anything else; exit status 2.
int refuseArgument(const std::string& command, const std::string& argument);

// The words for a text the library gives a refusal in that says little to a person ("Get admain
// authorization fail!": "not an administrator"); any other text as it is.
std::string inWords(const std::string& text);

// A refusal of the item at `path` in words: inWords, and "“X” is this application's own" where
// the system's refusal ("“X” belongs to the system") is of one of the product's own items (its
// log, its preferences, its helpers).
std::string refusalInWords(const std::string& path, const std::string& text);

// The checks of the root, the bundle and the home, which a command asks for once it has read
// its options, so that a bad option is what a user hears of first. nullopt when they pass,
// else the exit status, its line written; the check runs once.
void setReadyCheck(std::function<std::optional<int>()> check);
std::optional<int> ready();

// A whole decimal integer; nullopt for a missing value or anything else.
std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text);
// A finite, non-negative number of seconds; nullopt otherwise.
std::optional<double> parseSeconds(const std::optional<std::string>& text);

// "1 file", "2 files".
std::string counted(size_t n, const char* one, const char* many);

// "999 B", or "1.5 KB (1500 bytes)" and so on in powers of 1000.
std::string formatBytes(tessaly::Int64 n);

// The first feature of the catalogue whose finderID is `id`.
std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id);

// What a command does with a path it was given.
enum class PathUse {
    Read,         // scanned or loaded: may lie outside the root (the application's own files)
    CleanFolder,  // a folder whose contents may be removed: inside the root
    Remove,       // may be removed or overwritten itself: inside the root
};

// The one rule for every path on the command line: a host path (relative to the working
// folder) of something that exists. Inside the root it becomes the logical path under it;
// outside, a path that is only read keeps its host path and its folder is read as it is. A
// removed path's last component is not followed (a link is itself); the others' are. nullopt,
// with the reason in *error, for a path that does not exist, or one outside the root that a
// command may remove things from.
std::optional<std::string> pathFromCommandLine(const std::string& hostPath, PathUse use,
                                               std::string* error);

// Whether the item at a path pathFromCommandLine gave is a folder.
bool isFolder(const std::string& path);

// The folders of --path, as typed, made logical paths by `use` and checked to be folders. A
// repeat, a folder inside another and one that is another through a link are left out, each
// with a line saying so, so no file is listed twice. nullopt, its line written, for a path
// that breaks the rule of pathFromCommandLine or is not a folder.
std::optional<std::vector<std::string>> scanFolders(const std::vector<std::string>& given,
                                                    PathUse use);

// The options every clean command takes. `paths` holds the --select-path values as given until
// logicalSelectPaths() turns them into logical paths.
struct CleanOptions {
    std::optional<tessaly::Int> featureID;
    bool all = false;
    bool dryRun = false;
    bool yes = false;   // --yes: a removal wider than the ticks one by one is not asked about
    bool json = false;  // --json: the report as JSON on a terminal too
    std::vector<std::string> paths;
    double pause = 0;
};
// --pause-before-clean: says on the error stream that the scan is done and the clean waits,
// then runs the main loop for that long, or until a line comes on standard input (nothing when
// it is 0).
void pauseBeforeClean(const CleanOptions& options);
// Before a clean that removes more than the `named` items the user ticked one by one (--select
// all, a folder with what lies in it): on a terminal, asks whether to remove those `items`
// (their `bytes`) `where`. nullopt to go on (answered yes, --yes, nothing wider), else exit
// status 1 with "nothing removed: not confirmed", or "... no terminal to confirm; pass --yes"
// where no terminal can answer.
std::optional<int> confirmRemoval(const CleanOptions& options, size_t named, size_t items,
                                  tessaly::Int64 bytes, const std::string& where);
// Whether a clean ends with one line for a person instead of its JSON: standard output is a
// terminal and --json was not given.
bool forAPerson(const CleanOptions& options);
// An item a clean kept, and why.
struct Kept {
    std::string path, why;
};
// The one line a clean ends with on a terminal: "removed 105 items, 425.2 MB; 2 kept: “a”
// belongs to the system, b changed since the scan" (the first three reasons, then how many
// more). `bytes` < 0 leaves the bytes out.
// "2 kept: “a” belongs to the system, b changed since the scan" (the first three reasons).
std::string keptList(const std::vector<Kept>& kept);
std::string cleanLine(size_t removed, tessaly::Int64 bytes, const std::vector<Kept>& kept,
                      const char* one = "item", const char* many = "items");

// " inside /a" or " inside /a and /b", or " found by the NAME scan" without folders: the
// `where` of confirmRemoval.
std::string removalPlace(const std::vector<std::string>& folders, const std::string& scanner);
// The value after an option: nullopt when none is left.
using OptionValue = std::function<std::optional<std::string>()>;
// Walks the options of args from `first`. Each goes to `handle` with the reader of the value after
// it, and a value read is not taken for an option. With `clean`, the clean options are read into
// it first and `handle` sees only the others. The first status `handle` returns, or the failure
// of a clean option, ends the walk and is returned.
std::optional<int> readOptions(
    const std::vector<std::string>& args, size_t first, CleanOptions* clean,
    const std::function<std::optional<int>(const std::string& option, const OptionValue& next)>&
        handle);
// The --select-path values as logical paths, by the rule for what a command may remove; false
// with the reason in *error for the first that breaks it.
bool logicalSelectPaths(CleanOptions& o, std::string* error);

// Loads the catalogue from FILE (a host path) or the bundle's Feature.plist. On failure the
// one-line reason is in *error.
std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>> loadCatalogue(
    const std::string& hostFile, std::string* error);
// Keeps the catalogue with the records of a scan until the process ends: freeing millions of
// records one by one would only delay the exit.
void leaveToExit(std::vector<std::shared_ptr<tessaly::ModuleInformation>>&& modules);
// The "type" the catalogue loaded last gives the feature `id` ("TrashBin", "AnalysisDisk", ...):
// the records do not keep it. Empty when that feature has none.
std::string catalogueFeatureType(tessaly::Int id);

}  // namespace host
