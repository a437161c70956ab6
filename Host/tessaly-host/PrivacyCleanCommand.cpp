// tessaly-host clean privacy: the privacy cleaners run on the caller's thread and return their
// outcome, so the command ticks the scanned tree, calls each chosen category's cleaner in turn
// and prints one object per cleaner run.
#include "PrivacyCleanCommand.h"

#include <charconv>
#include <iostream>

#include "CheckBoxes.h"
#include "Options.h"
#include "Platform/Dispatch/RunLoop.h"
#include "ProgressBar.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace host {
namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using CategoryPtr = std::shared_ptr<CategoryInformation>;

// "C", "C/G" or "C/G/R", finderIDs of a category, a group item and a row.
std::optional<std::vector<Int>> parseSelectID(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::vector<Int> ids;
    const char* p = text->data();
    const char* end = p + text->size();
    while (true) {
        Int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || value < 0) return std::nullopt;
        ids.push_back(value);
        if (next == end) break;
        if (*next != '/' || ids.size() == 3) return std::nullopt;
        p = next + 1;
    }
    return ids;
}

template <class T>
std::shared_ptr<T> withFinderID(const std::vector<std::shared_ptr<T>>& list, Int id) {
    for (const auto& e : list)
        if (e && e->finderID() == id) return e;
    return nullptr;
}

// Ticks what the finderIDs name and everything below it; false when they name nothing.
bool tickID(const std::vector<CategoryPtr>& categories, const std::vector<Int>& ids) {
    CategoryPtr category = withFinderID(categories, ids[0]);
    if (!category) return false;
    if (ids.size() == 1) {
        setAll(*category, CheckState::checked);
        return true;
    }
    auto group = withFinderID(category->childrens, ids[1]);
    if (!group) return false;
    if (ids.size() == 2) {
        setAll(*group, CheckState::checked);
        return true;
    }
    auto row = withFinderID(group->childrens, ids[2]);
    if (!row) return false;
    setCheckState(*row, CheckState::checked);
    return true;
}

// Ticks the rows whose file URL has this path; false when none has.
bool tickPath(const std::vector<CategoryPtr>& categories, const std::string& path) {
    bool found = false;
    for (const auto& category : categories) {
        if (!category) continue;
        for (const auto& group : category->childrens) {
            if (!group) continue;
            for (const auto& row : group->childrens)
                if (row && row->url.isFileURL() && row->url.path() == path) {
                    setCheckState(*row, CheckState::checked);
                    found = true;
                }
        }
    }
    return found;
}

// What a clean would remove, per ticked row: where it sits in the tree, the store it is read
// from and the key the cleaner finds it by (a row removed by its address has none).
Json tickedRows(const CategoryInformation& category) {
    Json rows = Json::array();
    for (const auto& group : category.childrens) {
        if (!group) continue;
        for (const auto& row : group->childrens) {
            if (!row || checkState(*row) != CheckState::checked) continue;
            Json j;
            j["category"] = category.finderID();
            j["group"] = group->finderID();
            j["row"] = row->finderID();
            j["title"] = row->title;
            j["store"] = group->url.path();
            // A row without an address of its own shows none (not the empty file URL).
            if (row->url != platform::URL()) j["url"] = row->url.absoluteString();
            if (const auto* key = std::any_cast<std::string>(&row->attachInformation))
                j["key"] = *key;
            else if (const auto* number = std::any_cast<tessaly::Int>(&row->attachInformation))
                j["key"] = std::to_string(*number);
            else if (const auto* parts =
                         std::any_cast<std::vector<std::string>>(&row->attachInformation))
                j["key"] = *parts;
            rows.push_back(std::move(j));
        }
    }
    return rows;
}

}  // namespace

int commandCleanPrivacy(const Scanner& scanner, const std::vector<std::string>& args,
                        const std::string& catalogue) {
    CleanOptions o;
    std::vector<std::string> titles;
    std::vector<std::vector<Int>> ids;
    auto option = [&](const std::string& a, const OptionValue& next) -> std::optional<int> {
        if (a == "--category") {
            auto v = next();
            if (!v || v->empty()) return fail("--category needs a category title");
            titles.push_back(*v);
        } else if (a == "--select-id") {
            auto v = parseSelectID(next());
            if (!v) return fail("--select-id needs C, C/G or C/G/R (finderIDs)");
            ids.push_back(*v);
        } else {
            return fail("unknown clean option " + a);
        }
        return std::nullopt;
    };
    if (auto status = readOptions(args, 1, &o, option)) return *status;
    if (!o.featureID) return fail("clean needs --feature N");
    if (int(o.all) + int(!ids.empty()) + int(!o.paths.empty()) > 1)
        return fail("--select all, --select-id and --select-path exclude each other");
    if (auto status = ready()) return *status;

    std::string error;
    if (!logicalSelectPaths(o, &error)) return fail(error);
    auto modules = loadCatalogue(catalogue, &error);
    if (!modules) return fail(error);
    auto feature = scannerFeature(scanner, *modules, *o.featureID, &error);
    if (!feature) return fail(error);

    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    ProgressBar bar;
    bar.setLabel("scan ");
    ScanOptions options;
    options.waitForLastTick = false;  // the clean prints no progress of the scan
    runScan(scanner, feature, options, bar);
    bar.clear();
    const std::vector<CategoryPtr> categories = feature->categoryInfo;

    // The categories to clean, each with its cleaner.
    std::vector<std::pair<CategoryPtr, const PrivacyCleaner*>> runs;
    auto delivered = [&](const std::string& title) -> CategoryPtr {
        for (const auto& c : categories)
            if (c && c->title == title) return c;
        return nullptr;
    };
    if (titles.empty()) {
        for (const auto& c : categories)
            if (const PrivacyCleaner* cleaner = c ? privacyCleanerFor(c->title) : nullptr)
                runs.emplace_back(c, cleaner);
    } else {
        for (const auto& title : titles) {
            CategoryPtr c = delivered(title);
            if (!c) return fail("the scan delivered no privacy category " + title);
            const PrivacyCleaner* cleaner = privacyCleanerFor(title);
            if (!cleaner) return fail("the privacy category " + title + " has no cleaner here");
            runs.emplace_back(c, cleaner);
        }
    }

    for (const auto& c : categories)
        if (c) setAll(*c, checkedIf(o.all));
    for (const auto& id : ids) {
        if (!tickID(categories, id)) {
            std::string text = std::to_string(id[0]);
            for (size_t k = 1; k < id.size(); ++k) text += "/" + std::to_string(id[k]);
            return fail("no scanned privacy entry with id " + text);
        }
    }
    for (const auto& path : o.paths)
        if (!tickPath(categories, path)) return fail("no scanned privacy row at " + path);
    for (const auto& c : categories)
        if (c) settle(*c);
    pauseBeforeClean(o);

    if (!o.dryRun) {
        // A --select-id of a row is one tick, as a --select-path is.
        const Ticked going = ticked(categories);
        if (auto status = confirmRemoval(o, o.paths.size() + ids.size(), going.items, going.bytes,
                                         removalPlace({}, "privacy")))
            return *status;
    }
    // Each run's fields, and the category it cleaned: written last, as it is made, since it
    // holds every row the scan listed.
    std::vector<std::pair<Json, const tessaly::CategoryInformation*>> results;
    bool failed = false;
    for (const auto& [category, cleaner] : runs) {
        Json j;
        const tessaly::CategoryInformation* cleaned = nullptr;
        j["cleaner"] = cleaner->name;
        if (o.dryRun) {
            j["dryRun"] = true;
            j["rows"] = tickedRows(*category);
        } else {
            auto [status, failedRows] = cleaner->clean(category);
            j["status"] = tessaly::PrivacyCleanService::rawValue(status);
            failed = failed || status != tessaly::PrivacyCleanService::PrivacyDeleteEnum::Success;
            Json errors = Json::array();
            for (const auto& e : failedRows)
                if (e) errors.push_back(toJson(*e));
            j["errorFiles"] = std::move(errors);
            cleaned = category.get();
        }
        results.emplace_back(std::move(j), cleaned);
    }
    JsonStream json;
    json.beginArray();
    for (const auto& [fields, cleaned] : results) {
        json.beginObject();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            json.key(it.key());
            json.value(it.value());
        }
        if (cleaned) {
            json.key("categorys");
            json.beginArray();
            json.record(*cleaned);
            json.endArray();
        }
        json.endObject();
    }
    json.endArray();
    return failed ? 1 : 0;
}

}  // namespace host
