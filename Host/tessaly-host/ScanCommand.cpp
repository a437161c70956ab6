// tessaly-host scan: runs one scanner of the table and prints what it reported.
#include "ScanCommand.h"

#include <algorithm>
#include <iostream>

#include "Options.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "ProgressBar.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace host {

// The range 0 to 36 is the one readThreshold enforces, and which scanners take one --path or
// several is set by needsFolder and severalFolders in the scanner table, so this text has to
// change together with them.
const char* const kScanUsage =
    "  modules [FILE]        print the module catalogue as JSON\n"
    "  scan SCANNER --feature N [--path P ...] [--stop-after SECONDS] [--summary]\n"
    "       [--min-size KiB] [--threshold N]\n"
    "                        run one scanner (the table below) on its feature, whose\n"
    "                        finderID is N, and print what it reported as\n"
    "                        JSON (or, with --summary, a short readable summary); disk-usage\n"
    "                        measures the folder P, duplicates looks for duplicates below\n"
    "                        the folders P (--path once for each) among files and folders\n"
    "                        larger than --min-size KiB (default 512), similar for pictures\n"
    "                        whose fingerprints differ by at most --threshold bits\n"
    "                        (default 3, 0 to 36); --stop-after asks the\n"
    "                        scan to stop after SECONDS (the JSON's \"stopped\" and the\n"
    "                        summary say when it was); JSON is indented on a terminal and\n"
    "                        compact otherwise\n";

namespace {

// Prints one line for each category and then the totals. A category's size comes from the junk
// results when the scan gave them, otherwise from the category itself, and when that is 0 from the
// sum of its entries.
void printSummary(const Scanner& scanner, const tessaly::FeatureInformation& feature,
                  const ScanReport& out) {
    std::cout << feature.title << " (" << scanner.name << ", feature " << feature.finderID()
              << ")\n";
    // For group scanners and for privacy the direct entries of a category are groups whose
    // children are the real items, so the count is worded as groups and the items are counted
    // apart.
    const bool groups = scanner.cleaner.keepsFirstOfGroup;
    const bool privacy = scanner.cleaner.privacy;
    const char* one = groups || privacy ? "group" : "entry";
    const char* many = groups || privacy ? "groups" : "entries";
    tessaly::Int64 total = 0, reclaimable = 0;
    size_t entries = 0, rows = 0;
    for (size_t i = 0; i < feature.categoryInfo.size(); ++i) {
        const auto& category = feature.categoryInfo[i];
        // A copy, because the junk branch below replaces the list while the feature must stay as
        // the scan left it.
        std::vector<std::shared_ptr<tessaly::FileInformation>> list = category->childrens;
        tessaly::Int64 size = category->size;
        std::string counts;
        if (out.junk) {
            // Junk results are keyed by the category's position in the feature. A category without
            // a result is printed with no entries and size 0, even when its record still holds
            // some.
            auto it = out.junk->find(static_cast<tessaly::Int>(i));
            list.clear();
            size = 0;
            if (it != out.junk->end()) {
                list = it->second.first;
                const auto& info = *it->second.second;
                size = info.fileSize + info.folderSize;
                counts = ", " + counted(static_cast<size_t>(info.fileNumber), "file", "files") +
                         " and " +
                         counted(static_cast<size_t>(info.folderNumber), "folder", "folders") +
                         " taken";
            }
        } else if (size == 0) {
            // entrySize goes down into entries that carry no size of their own, so a group with
            // size 0 still counts with its members.
            for (const auto& e : list)
                if (e) size += entrySize(*e);
        }
        if (groups)
            for (const auto& g : list) {
                if (!g) continue;
                // The member that keptMember picks is the one cleaning leaves, so it does not
                // count as reclaimable: of three copies of 10 bytes each, 20 bytes are
                // reclaimable.
                const auto kept = tessaly::keep_rule::keptMember(*g);
                for (const auto& m : g->childrens)
                    if (m && m != kept) reclaimable += entrySize(*m);
            }
        if (privacy) {
            size_t n = 0;
            for (const auto& g : list)
                if (g) n += g->childrens.size();
            rows += n;
            // Row counts are printed before the size, the junk counts after it, which is why the
            // output below places this string in one of two spots.
            counts = ", " + counted(n, "row", "rows") + counts;
        }
        total += size;
        entries += list.size();
        std::cout << "  [" << i << "] " << category->title << ": "
                  << counted(list.size(), one, many) << (privacy ? counts : "") << ", "
                  << formatBytes(size) << (privacy ? "" : counts) << "\n";
    }
    // The completion's figure, where the scanner reports one; groups have only their members'.
    if (out.total && *out.total > 0) total = *out.total;
    std::cout << "  total: " << counted(entries, one, many);
    if (privacy) std::cout << ", " << counted(rows, "row", "rows");
    std::cout << ", " << formatBytes(total);
    if (groups) std::cout << ", reclaimable: " << formatBytes(reclaimable);
    std::cout << "\n";
    if (out.stopped) std::cout << "  stopped: what the scan found before it was stopped\n";
}

}  // namespace

// Prints the catalogue named by the single optional argument, or the default one passed in, as a
// JSON array. Arguments are checked before ready() and before anything is loaded, so a bad call
// prints no partial JSON.
int commandModules(const std::vector<std::string>& args, const std::string& catalogue) {
    if (args.size() > 1) return refuseArgument("modules", args[1]);
    // An empty name is no file, not the bundle's catalogue.
    if (!args.empty() && args[0].empty()) return fail("modules: no such file: \"\"");
    if (auto status = ready()) return *status;
    std::string error;
    auto modules = loadCatalogue(args.empty() ? catalogue : args[0], &error);
    if (!modules) return fail(error);
    JsonStream json;
    json.beginArray();
    // Null modules are skipped, so the array can be shorter than the catalogue's list.
    for (const auto& m : *modules)
        if (m) json.record(*m);
    json.endArray();
    return 0;
}

// Arguments are fully checked first, then the catalogue and the feature, and only then does the
// scan run. Output follows last, so a refusal never leaves half a document on standard output.
int commandScan(const std::vector<std::string>& args, const std::string& catalogue) {
    if (args.empty()) return fail("scan needs a scanner: " + scannerNames());
    const Scanner* scanner = scannerNamed(args[0]);
    if (!scanner) return fail("unknown scanner " + shown(args[0]) + " (" + scannerNames() + ")");
    // A scanner with a command of its own sees the remaining arguments first. When it returns a
    // status the command ends there; when it returns nothing, the arguments are read again below
    // as an ordinary scan.
    if (scanner->command)
        if (auto status = scanner->command(false, {args.begin() + 1, args.end()}, catalogue))
            return *status;
    std::vector<std::string> scanPaths;
    std::optional<tessaly::Int> featureID;
    std::optional<double> stopAfter;
    bool summary = false;
    std::optional<tessaly::Int> threshold;
    // Called for each option: a returned status ends the command, nullopt goes on to the next
    // option. next() yields the option's value, or nothing when there is none.
    auto option = [&](const std::string& a, const OptionValue& next) -> std::optional<int> {
        if (a == "--feature") {
            featureID = parseInteger(next());
            if (!featureID) return fail("--feature needs a number");
        } else if (a == "--stop-after") {
            stopAfter = parseSeconds(next());
            if (!stopAfter) return fail("--stop-after needs seconds");
        } else if (a == "--path") {
            // A second --path is taken only by scanners that search several folders; for the
            // others it is refused rather than replacing the first.
            if (!scanner->needsFolder) return fail(std::string(scanner->name) + " takes no --path");
            if (!scanPaths.empty() && !scanner->severalFolders)
                return fail("--path is given twice");
            auto path = next();
            if (!path || path->empty()) return fail("--path needs a folder");
            scanPaths.push_back(*path);
        } else if (a == "--summary") {
            summary = true;
        } else if (a == "--threshold") {
            return readThreshold(next, &threshold);
        } else {
            std::optional<int> status;
            // Options the scan does not know are offered to the scanner. False means the option is
            // not its own either; true means it was taken, and status then holds a refusal if its
            // value was bad.
            if (!scanner->option || !scanner->option(a, next, &status))
                return refuseArgument("scan", a);
            return status;
        }
        return std::nullopt;
    };
    // Reading begins at index 1, since args[0] is the scanner's name.
    if (auto status = readOptions(args, 1, nullptr, option)) return *status;
    if (!featureID) return fail("scan needs --feature N");
    if (auto status = thresholdTaken(*scanner, threshold)) return *status;
    if (scanner->needsFolder && scanPaths.empty())
        return fail(std::string(scanner->name) + " needs --path P");
    if (auto status = ready()) return *status;

    std::string error;
    auto modules = loadCatalogue(catalogue, &error);
    if (!modules) return fail(error);
    auto feature = scannerFeature(*scanner, *modules, *featureID, &error);
    if (!feature) return fail(error);

    // Must come before the scan starts: the callbacks ask whether they are on the main thread to
    // decide between running at once and being posted to the main queue.
    platform::RunLoop::main().setMainThread();
    ScanOptions options;
    auto folders = scanFolders(scanPaths, PathUse::Read);
    if (!folders) return 2;
    for (const auto& folder : *folders)
        options.folders.push_back(platform::URL::fileURLWithPath(folder, true));
    options.stopAfter = stopAfter;
    if (threshold) options.threshold = *threshold;
    // Only the JSON lists the percent values, so only it waits for the final tick; the summary
    // need not lose that time.
    options.waitForLastTick = !summary;
    // Kept here and not in runScan, because the callbacks hold it by reference and a late one may
    // still use it.
    ProgressBar bar;
    // A scanner that marks its own tree says what it could not read there; the others are told
    // by the walks.
    if (!scanner->mark) platform::noteUnreadableFolders(true);
    ScanReport out = runScan(*scanner, feature, options, bar);
    bar.clear();
    // Marking has to precede both outputs, which read the list it fills. A stopped scan is left
    // unmarked.
    if (scanner->mark && !out.stopped) scanner->mark(*feature);
    const platform::NotedUnreadable unreadable = platform::unreadableFoldersNoted();
    // A folder given that could not be read at all: nothing in it was searched.
    int unreadableStatus = 0;
    // Only a folder given with --path changes the exit status, and each such folder gets its own
    // message. Unreadable folders further down are merely listed.
    for (const auto& folder : *folders)
        if (std::find(unreadable.paths.begin(), unreadable.paths.end(), folder) !=
            unreadable.paths.end())
            unreadableStatus =
                fail("--path " + folder + ": permission denied: nothing in it was searched", 1);

    const std::string failure = scanner->failure ? scanner->failure(*feature) : "";
    // A tool ended by its deadline is named once, at the end, instead.
    auto status = [&failure, unreadableStatus] {
        // Called after the output is complete, so the message comes last. Without a failure the
        // status is that of the unreadable folders; with one it is 1, whether or not the message
        // is printed here.
        if (failure.empty()) return unreadableStatus;
        if (!tessaly::TerminalUtils::timedOutTools().empty()) return 1;
        return fail(failure, 1);
    };
    if (summary) {
        printSummary(*scanner, *feature, out);
        if (!failure.empty()) std::cout << "  " << failure << "\n";
        if (scanner->summary) scanner->summary(*feature, std::cout);
        if (unreadable.count) {
            std::cout << "  unreadable: " << counted(unreadable.count, "folder", "folders")
                      << ", not searched\n";
            for (const auto& path : unreadable.paths) std::cout << "    ! " << path << "\n";
            // The noted paths can be fewer than the count: with 120 folders counted and 100 paths
            // kept, the last line says 20 more.
            if (unreadable.count > unreadable.paths.size())
                std::cout << "    ! and " << unreadable.count - unreadable.paths.size()
                          << " more\n";
        }
        // The modules are given away here; status() needs only the failure text and the number,
        // both computed before.
        leaveToExit(std::move(*modules));
        return status();
    }
    // Streamed: a disk-usage tree of many entries is written as it is walked.
    JsonStream json;
    json.beginObject();
    json.key("feature");
    json.record(*feature);
    json.key("done");
    // The shape of "done" depends on how the scan ended: junk results give an object keyed by
    // category index, each with "entries" and "totals"; otherwise it is the total size, or null
    // when none was reported.
    if (out.junk) {
        json.beginObject();
        for (const auto& [index, result] : *out.junk) {
            json.key(std::to_string(index));
            json.beginObject();
            json.key("entries");
            json.beginArray();
            for (const auto& e : result.first) json.record(*e);
            json.endArray();
            json.key("totals");
            json.record(*result.second);
            json.endObject();
        }
        json.endObject();
    } else {
        json.value(out.total ? Json(*out.total) : Json());
    }
    json.key("singleDone");
    json.value(out.singleDone);
    json.key("percent");
    json.value(out.percent);
    json.key("stopped");
    json.value(out.stopped);
    // Both keys are left out when nothing was unreadable, so a reader must treat their absence as
    // zero. The count can exceed the length of the list.
    if (unreadable.count) {
        json.key("unreadable");
        json.value(Json(unreadable.paths));
        json.key("unreadableCount");
        json.value(unreadable.count);
    }
    json.endObject();
    leaveToExit(std::move(*modules));
    return status();
}

}  // namespace host
