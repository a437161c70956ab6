/*
 * Totals what the ticks in the result tree select, and builds and prints a dry run's report
 * without removing anything. The report takes the entries the selection already failed first, then
 * puts the in-process set and the helper set through the protected-location check. Refusals from
 * all three sources gather in one list, and the accepted entries of both sets add to one byte
 * total. Printing turns a non-empty refusal list into a failing status.
 */
#include "CheckBoxes.h"

#include <algorithm>
#include <set>

#include "Platform/Foundation/ProtectedLocations.h"
#include "Tessaly/Model/Enumerations.h"

namespace host {

namespace {
void addTicked(const std::vector<std::shared_ptr<tessaly::FileInformation>>& entries, Ticked& t) {
    for (const auto& e : entries) {
        if (!e || checkState(*e) == CheckState::unchecked) continue;
        // An entry with children counts only through them, so its own size is not added twice: a
        // 30-byte folder not unchecked, holding a checked 10 and an unchecked 20, adds 1 item and
        // 10 bytes.
        if (!e->childrens.empty()) {
            addTicked(e->childrens, t);
        } else if (checkState(*e) == CheckState::checked) {
            t.items += 1;
            t.bytes += e->size;
        }
    }
}
}  // namespace

Ticked ticked(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree) {
    Ticked t;
    for (const auto& c : tree)
        if (c) addTicked(c->childrens, t);
    return t;
}

namespace {

using Entry = std::shared_ptr<tessaly::FileInformation>;

void failedBySelection(const std::vector<Entry>& entries, std::vector<Entry>& out) {
    for (const auto& e : entries) {
        if (!e) continue;
        if (e->deleteStatus == tessaly::rawValue(tessaly::DeleteStatus::DeleteError) &&
            !e->deleteErrorDesc.empty()) {
            // A failed entry stands for its whole subtree: nothing below it is searched or
            // reported separately.
            out.push_back(e);
            continue;
        }
        failedBySelection(e->childrens, out);
    }
}

}  // namespace

DryRun dryRunReport(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree,
                    const tessaly::FileInformationSet& inProcess,
                    const tessaly::FileInformationSet& helper) {
    DryRun report;
    Json refused = Json::array();
    auto refuse = [&](const Entry& e, const std::string& text) {
        const std::string why = refusalInWords(e->url.path(), text);
        refused.push_back({{"path", e->url.path()}, {"size", e->size}, {"reason", why}});
        report.refused.push_back({e->url.path(), why});
    };
    std::vector<Entry> failed;
    for (const auto& c : tree)
        if (c) failedBySelection(c->childrens, failed);
    for (const auto& e : failed) refuse(e, std::string(std::string_view(e->deleteErrorDesc)));
    tessaly::Int64 size = 0;
    auto listed = [&](const tessaly::FileInformationSet& set) {
        std::vector<Entry> list(set.begin(), set.end());
        // Sorted by path so that the output does not depend on the set's own order.
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a->url.path() < b->url.path(); });
        Json a = Json::array();
        for (const auto& e : list) {
            // The removal walk refuses a protected location below every source: so does this.
            auto kept = platform::refuseProtected(e->url.path());
            if (!kept) {
                refuse(e, kept.error().text);
                continue;
            }
            a.push_back({{"path", e->url.path()}, {"size", e->size}});
            size += e->size;
        }
        return a;
    };
    report.json["dryRun"] = true;
    report.json["inProcess"] = listed(inProcess);
    report.json["helper"] = listed(helper);
    // Moved only after both listed() calls, which still append to it; size is likewise final only
    // now.
    report.json["refused"] = std::move(refused);
    report.json["size"] = size;
    return report;
}

int printDryRun(const DryRun& report) {
    printJson(report.json);
    if (report.refused.empty()) return 0;
    return fail("the clean would keep " + keptList(report.refused), 1);
}

}  // namespace host
