// tessaly-host clean: runs a scan, checks entries as the application's check boxes would,
// runs the matching CleanService entry point and prints what cleanFinish reported.
#include "CleanCommand.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "Awaited.h"
#include "CheckBoxes.h"
#include "Options.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/FileSystem/TerminationCleanup.h"
#include "Platform/Foundation/FileManager.h"
#include "PrivacyCleanCommand.h"
#include "ProgressBar.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"

namespace host {

const char* const kCleanUsage =
    "  clean SCANNER --feature N [--path P ...] [--select all | --select-path P ...]\n"
    "        [--dry-run] [--yes] [--json] [--pause-before-clean SECONDS]\n"
    "        [--threshold N]\n"
    "                        scan (trash, mail, photos, system, backups, disk-usage,\n"
    "                        large-old, duplicates, similar or plugins), check every entry or\n"
    "                        those at the paths P (duplicates and similar: every member of\n"
    "                        each group but its best copy, which a clean always keeps;\n"
    "                        duplicates takes --min-size KiB and similar --threshold N as\n"
    "                        their scans do; disk-usage:\n"
    "                        what lies inside P, never P itself, a home folder, /Users or /),\n"
    "                        clean them and print what the clean reported as JSON (on a\n"
    "                        terminal one line, \"removed 5 items, 1.2 MB; 1 kept: ...\",\n"
    "                        unless --json); a Ctrl-C ends it saying what went (status 130);\n"
    "                        --dry-run prints what would be removed and removes nothing;\n"
    "                        clean plugins exits 1 when its run reports a failure; a clean\n"
    "                        of more than was ticked one by one (--select all, a folder)\n"
    "                        asks on the terminal first; without a terminal it removes\n"
    "                        nothing unless --yes answers (for scripts);\n"
    "                        --pause-before-clean waits between the scan and the clean,\n"
    "                        until a line comes on standard input or SECONDS pass\n"
    "  clean privacy --feature N [--category TITLE ...]\n"
    "        [--select all | --select-id C[/G[/R]] ... | --select-path P ...]\n"
    "        [--dry-run] [--yes] [--pause-before-clean SECONDS]\n"
    "                        scan the privacy traces, tick every trace, those below the\n"
    "                        category C, its group G or the row R (finderIDs), or the rows\n"
    "                        whose file is P, and run the cleaner of each category TITLE\n"
    "                        (default: every category that has one); prints one JSON object\n"
    "                        per cleaner; --dry-run prints each ticked row instead, with\n"
    "                        its category, group and row ids, its store and its key; exits 1\n"
    "                        when a cleaner reports a failure\n";

namespace {

using tessaly::CategoryInformation;
using tessaly::CleanServiceType;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

// --- check boxes ---

std::string normalised(std::string p) {
    p.resize(platform::withoutTrailingSlash(p).size());
    return p;
}

// Counts in *single the entries it ticks that have nothing below them.
bool checkPath(const Entries& entries, const std::string& path, size_t* single) {
    bool found = false;
    for (const auto& e : entries) {
        if (!e) continue;
        if (normalised(e->url.path()) == path) {
            setAll(*e, CheckState::checked);
            if (e->childrens.empty()) *single += 1;
            found = true;
        } else if (checkPath(e->childrens, path, single)) {
            found = true;
        }
    }
    return found;
}

// Checks what was asked in the tree that will be cleaned; every other box is cleared.
// Gives the first path that names no entry. *single counts the paths that named one item
// alone, not a folder with what lies in it.
std::optional<std::string> select(const Categories& tree, bool all,
                                  const std::vector<std::string>& paths, bool keepFirstOfGroup,
                                  size_t* single) {
    for (const auto& c : tree)
        if (c) setAll(*c, checkedIf(all));
    if (all) {
        if (keepFirstOfGroup)
            for (const auto& c : tree)
                if (c) tessaly::keep_rule::tickAllButKept(*c);
        return std::nullopt;
    }
    for (const auto& p : paths) {
        bool found = false;
        for (const auto& c : tree)
            if (c && checkPath(c->childrens, normalised(p), single)) found = true;
        if (!found) return p;
    }
    for (const auto& c : tree)
        if (c) settle(*c);
    return std::nullopt;
}

// --- the clean ---

class FinishReceiver : public tessaly::CleanServiceProtocol {
  public:
    explicit FinishReceiver(ProgressBar& bar) : bar_(bar) {}

    void cleanFinish(const Categories& categorys, Int64 size, const Entries& errorFiles, Int status,
                     const std::string& desc) override {
        Json j;
        Json cats = Json::array();
        for (const auto& c : categorys)
            if (c) cats.push_back(toJson(*c));
        j["categorys"] = cats;
        j["size"] = size;
        Json errors = Json::array();
        std::string reason = inWords(desc);
        std::vector<Kept> kept;
        for (const auto& e : errorFiles)
            if (e) {
                errors.push_back(toJson(*e));
                // The product's own item is said to be so, not the system's.
                const std::string own = refusalInWords(
                    e->url.path(), std::string(std::string_view(e->deleteErrorDesc)));
                kept.push_back({e->url.path(), own});
                if (own != std::string_view(e->deleteErrorDesc)) {
                    errors.back()["reason"] = own;
                    if (std::string_view(e->deleteErrorDesc) == desc) reason = own;
                }
            }
        j["errorFiles"] = errors;
        j["status"] = status;
        j["desc"] = desc;
        // The library's text stays; words beside it where it says little to a person.
        if (reason != desc) j["reason"] = reason;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(j);
            kept_ = std::move(kept);
            done_ = true;
        }
        platform::DispatchQueue::main().async([] {});  // wakes the loop
    }
    void cleanProgress(float fraction) override {
        platform::DispatchQueue::main().async([this, fraction] {
            reported_ = fraction;
            bar_.setFraction(std::max(reported_, removed_));
        });
    }
    // On the main thread: the share of the ticked items that are gone.
    void setRemoved(float share) {
        removed_ = share;
        bar_.setFraction(std::max(reported_, removed_));
    }

    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    Json result() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    // The entries the run kept, each with why, in words.
    std::vector<Kept> kept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

  private:
    ProgressBar& bar_;
    float reported_ = 0;  // these two on the main thread
    float removed_ = 0;
    mutable std::mutex mutex_;  // guards done_ and result_
    bool done_ = false;
    Json result_;
    std::vector<Kept> kept_;
};

// A ticked entry without entries below it: what a clean removes, one by one.
struct Leaf {
    std::string path;
    Int64 size;
};

// The ticked entries without entries below them, read from the boxes alone (a ticked folder's
// items go with it).
void tickedLeaves(const Entries& entries, std::vector<Leaf>& out) {
    for (const auto& e : entries) {
        if (!e || checkState(*e) == CheckState::unchecked) continue;
        if (e->childrens.empty()) {
            if (checkState(*e) == CheckState::checked) out.push_back({e->url.path(), e->size});
        } else {
            tickedLeaves(e->childrens, out);
        }
    }
}

// The item's own name, not followed: a case twin or a link's target is not it.
bool isGone(const std::string& path) {
    auto status = platform::statNoFollow(path, platform::LeafMatch::exact);
    return !status && status.errorNumber() == ENOENT;
}

// How many of the leaves are gone now, and their bytes.
std::pair<size_t, Int64> goneOf(const std::vector<Leaf>& leaves) {
    std::pair<size_t, Int64> gone{0, 0};
    for (const auto& leaf : leaves)
        if (isGone(leaf.path)) {
            gone.first += 1;
            gone.second += leaf.size;
        }
    return gone;
}

// The line a person reads at the end of a clean, from its finish.
std::string finishLine(const Json& result, size_t removed, const std::vector<Kept>& kept) {
    std::string line = cleanLine(removed, result.value("size", Int64{0}), kept);
    const std::string desc = result.value("desc", "");
    if (result.value("status", 0) != 0 && kept.empty() && !desc.empty())
        line += "; " + inWords(desc);
    return line;
}

// The library reports a clean in three steps (0.25, 0.5, 0.75); between them the bar counts the
// ticked items that are gone, looking at a share of those still there at each redraw.
class RemovalWatch {
  public:
    explicit RemovalWatch(std::vector<std::string> paths)
        : paths_(std::move(paths)), gone_(paths_.size(), false) {}

    size_t total() const { return paths_.size(); }
    // Items gone so far, after looking at up to kLooks more.
    size_t look() {
        for (size_t n = 0; n < kLooks && goneCount_ < paths_.size(); ++n) {
            next_ = (next_ + 1) % paths_.size();
            // The item's own name, not followed: a case twin or a link's target is not it.
            if (!gone_[next_] && isGone(paths_[next_])) {
                gone_[next_] = true;
                ++goneCount_;
            }
        }
        return goneCount_;
    }

  private:
    static constexpr size_t kLooks = 256;
    std::vector<std::string> paths_;
    std::vector<bool> gone_;
    size_t goneCount_ = 0;
    size_t next_ = 0;
};

}  // namespace

int commandClean(const std::vector<std::string>& args, const std::string& catalogue) {
    if (args.empty()) return fail("clean needs a scanner: " + scannerNames());
    const Scanner* scanner = scannerNamed(args[0]);
    if (!scanner) return fail("unknown scanner " + shown(args[0]) + " (" + scannerNames() + ")");
    if (scanner->command)
        if (auto status = scanner->command(true, {args.begin() + 1, args.end()}, catalogue))
            return *status;
    if (scanner->cleaner.privacy) return commandCleanPrivacy(*scanner, args, catalogue);
    CleanOptions o;
    std::vector<std::string> scanPaths;
    std::optional<Int> threshold;
    if (auto status = readOptions(
            args, 1, &o, [&](const std::string& a, const OptionValue& next) -> std::optional<int> {
                if (a == "--threshold") return readThreshold(next, &threshold);
                if (a != "--path" || !scanner->needsFolder) {
                    if (a == "--path") return fail(std::string(scanner->name) + " takes no --path");
                    std::optional<int> status;
                    if (!scanner->option || !scanner->option(a, next, &status))
                        return refuseArgument("clean", a);
                    return status;
                }
                if (!scanPaths.empty() && !scanner->severalFolders)
                    return fail("--path is given twice");
                auto path = next();
                if (!path || path->empty()) return fail("--path needs a folder");
                scanPaths.push_back(*path);
                return std::nullopt;
            }))
        return *status;
    if (!o.featureID) return fail("clean needs --feature N");
    if (auto status = thresholdTaken(*scanner, threshold)) return *status;
    if (o.all && !o.paths.empty()) return fail("--select all and --select-path exclude each other");
    if (scanner->needsFolder && scanPaths.empty())
        return fail(std::string(scanner->name) + " needs --path P");
    if (auto status = ready()) return *status;

    // What a clean may remove lies inside the root, the scanned folder too.
    std::string error;
    auto folders = scanFolders(scanPaths, PathUse::CleanFolder);
    if (!folders) return 2;
    if (!logicalSelectPaths(o, &error)) return fail(error);

    auto modules = loadCatalogue(catalogue, &error);
    if (!modules) return fail(error);
    auto feature = scannerFeature(*scanner, *modules, *o.featureID, &error);
    if (!feature) return fail(error);

    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    ProgressBar bar;
    bar.setLabel("scan ");
    ScanOptions options;
    for (const auto& folder : *folders)
        options.folders.push_back(platform::URL::fileURLWithPath(folder, true));
    if (threshold) options.threshold = *threshold;
    const size_t categoriesBefore = feature->categoryInfo.size();
    ScanReport report = runScan(*scanner, feature, options, bar);
    bar.clear();
    // The results are kept in the feature's categories, as the application keeps them.
    if (report.junk) {
        for (const auto& [index, result] : *report.junk) {
            if (index < 0 || static_cast<size_t>(index) >= feature->categoryInfo.size()) continue;
            const auto& category = feature->categoryInfo[static_cast<size_t>(index)];
            category->childrens = result.first;
            category->size =
                result.second ? result.second->fileSize + result.second->folderSize : 0;
            for (const auto& e : category->childrens) e->setParentCategoryInfo(category);
        }
    }

    const Cleaner& cleaner = scanner->cleaner;
    auto tree = cleaner.tree(*feature, categoriesBefore, &error);
    if (!tree) return fail(error);
    size_t single = 0;
    if (auto missing = select(*tree, o.all, o.paths, cleaner.keepsFirstOfGroup, &single)) {
        // A scan of other settings lists other items: the clean removes only what its own
        // scan, of the settings it was given, listed.
        const std::string settings = scanSettings(*scanner, options);
        return fail("no scanned entry at " + *missing +
                    (settings.empty() ? std::string()
                                      : " in a scan with " + settings +
                                            "; give the clean the settings of the scan that "
                                            "listed it"));
    }
    // A Ctrl-C ends a clean with a line saying what went; what is left stays. It is watched
    // from the pause on, and not while the question waits for its answer (a Ctrl-C there ends
    // the command before anything goes).
    std::vector<Leaf> leaves;
    std::shared_ptr<platform::Timer> interruptTimer;
    if (!cleaner.report && !o.dryRun) {
        for (const auto& c : *tree)
            if (c) tickedLeaves(c->childrens, leaves);
        platform::deferInterrupt(true);
        interruptTimer = platform::Timer::scheduledRepeating(
            std::chrono::duration<double>(ProgressBar::kInterval).count(),
            [&leaves, &bar](platform::Timer&) {
                if (!platform::interruptCame()) return;
                bar.clear();
                const auto [count, bytes] = goneOf(leaves);
                // Removals still running while it counts may add a few more.
                std::string line = cleanLine(count, bytes, {});
                if (count) line.insert(std::string("removed ").size(), "at least ");
                fail("interrupted: " + line + "; the rest stays", 130);
                platform::endByInterrupt();
            });
    }
    pauseBeforeClean(o);

    if (cleaner.report) {
        if (o.dryRun) {
            tessaly::FileInformationSet sent;
            for (const auto& e : cleaner.preview(*tree)) sent.insert(e);
            return printDryRun(dryRunReport(*tree, {}, sent));
        }
        const Ticked going = ticked(*tree);
        if (auto status = confirmRemoval(o, single, going.items, going.bytes,
                                         removalPlace(*folders, scanner->name)))
            return *status;
        auto report = std::make_shared<Awaited<Json>>();
        cleaner.report(*tree, [report](Json j) { report->set(std::move(j)); });
        const Json result = report->wait();
        if (forAPerson(o) && result.contains("removed")) {
            Int64 bytes = 0;
            for (const auto& r : result["removed"]) bytes += r.value("size", Int64{0});
            std::vector<Kept> kept;
            for (const auto& i : result.value("items", Json::array()))
                kept.push_back({i.value("path", ""), inWords(i.value("text", ""))});
            std::cout << cleanLine(result["removed"].size(), bytes, kept, "plug-in", "plug-ins")
                      << "\n";
        } else {
            printJson(result);
        }
        // A run that reports failure is a failed command.
        return result.value("ok", true) ? 0 : 1;
    }

    if (o.dryRun) {
        tessaly::HelperCleanService run(nullptr, cleaner.type, *tree);
        cleaner.select(*tree, run);
        return printDryRun(dryRunReport(*tree, run.commonDelete, run.helperDelete));
    }

    const Ticked going = ticked(*tree);
    platform::deferInterrupt(false);
    if (auto status = confirmRemoval(o, single, going.items, going.bytes,
                                     removalPlace(*folders, scanner->name)))
        return *status;
    platform::deferInterrupt(true);
    bar.setLabel("clean");
    auto receiver = std::make_shared<FinishReceiver>(bar);
    std::shared_ptr<platform::Timer> watchTimer;
    if (bar.shown()) {
        std::vector<std::string> paths;
        for (const auto& leaf : leaves) paths.push_back(leaf.path);
        if (!paths.empty()) {
            auto watch = std::make_shared<RemovalWatch>(std::move(paths));
            watchTimer = platform::Timer::scheduledRepeating(
                std::chrono::duration<double>(ProgressBar::kInterval).count(),
                [watch, receiver, &bar](platform::Timer&) {
                    const size_t gone = watch->look();
                    receiver->setRemoved(static_cast<float>(gone) / watch->total());
                    bar.setItem("", static_cast<std::int64_t>(gone), 0);
                });
        }
    }
    cleaner.clean(*tree, cleaner.type, receiver, feature);
    loop.runUntil([&receiver] { return receiver->done(); }, 365.0 * 24 * 3600,
                  platform::RunLoop::Watch::Posted);
    if (watchTimer) watchTimer->invalidate();
    interruptTimer->invalidate();
    loop.runFor(0);  // the last progress posts
    bar.clear();
    const Json result = receiver->result();
    if (forAPerson(o))
        std::cout << finishLine(result, goneOf(leaves).first, receiver->kept()) << "\n";
    else
        printJson(result);
    // A run that failed, or left ticked entries in place, is a failed command.
    const bool failed = result.value("status", 0) != 0 ||
                        (result.contains("errorFiles") && !result["errorFiles"].empty());
    return failed ? 1 : 0;
}

}  // namespace host
