// The application list after a clean: what was deleted goes, the rest is renumbered.
#include <set>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"

namespace tessaly {

// Walks the category tree of a cleaned feature, prunes what was deleted and reports the outcome.
// Within each category it first sorts entries by delete status, then erases the deleted ones, and
// only then renumbers, unchecks and sums what is left, so sizes build up from entry to application
// to category. The model is changed in place through the shared pointers, while the tuple carries
// freed bytes, failed entries and their joined error text; its last element stays empty.
std::tuple<Int64, std::vector<std::shared_ptr<FileInformation>>, std::string,
           std::vector<std::shared_ptr<CategoryInformation>>>
UninstallScanService::sortCategory(const std::shared_ptr<FeatureInformation>& featureInfo) {
    const Int success = tessaly::rawValue(DeleteStatus::DeleteSuccess);
    const Int deleting = tessaly::rawValue(DeleteStatus::Deleteing);
    const Int error = tessaly::rawValue(DeleteStatus::DeleteError);
    Int64 freed = 0;
    std::vector<std::shared_ptr<FileInformation>> failed;
    std::string text;
    // One application may sit under "All" and "Unused": its entries count once, by identity
    // (renumbering changes the fields entries are otherwise told apart by).
    std::set<const FileInformation*> counted;
    if (!featureInfo) return {0, {}, "", {}};

    for (const auto& top : featureInfo->categoryInfo) {
        if (!top) continue;
        if (!top->childrenCateogry) {
            top->size = 0;
            continue;
        }
        auto list = *top->childrenCateogry;
        std::vector<size_t> removed;
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& sub = list[i];
            if (!sub) {
                // Null applications go out with the emptied ones, which lets the renumbering loop
                // further down dereference every item unchecked.
                removed.push_back(i);
                continue;
            }
            std::vector<size_t> deleted;
            for (size_t j = 0; j < sub->childrens.size(); ++j) {
                const auto& entry = sub->childrens[j];
                if (!entry) continue;
                const bool first = counted.insert(entry.get()).second;
                if (entry->deleteStatus == success) {
                    // Recorded even on a repeat sighting, because each list holding the entry must
                    // drop it; only the freed size is limited to the first.
                    deleted.push_back(j);
                    if (first) freed += entry->size;
                } else if (entry->deleteStatus == deleting || entry->deleteStatus == error) {
                    // An entry still marked as deleting is reported like an error. Each adds its
                    // description and a comma, so "a" and "b" give "a,b,".
                    if (!first) continue;
                    failed.push_back(entry);
                    text += entry->deleteErrorDesc;
                    text += ",";
                }
            }
            // An application never opened has no entries yet: it stays listed.
            if (!sub->childrens.empty() && deleted.size() == sub->childrens.size()) {
                // Skipping the erase leaves the entries in place: if the same application object
                // sits under a later category, it is again seen as fully deleted there, not as
                // never opened.
                removed.push_back(i);
                continue;
            }
            // Back to front, since erasing shifts later positions: for 1 and 3, removing 1 first
            // would move the other to 2.
            for (auto it = deleted.rbegin(); it != deleted.rend(); ++it)
                sub->childrens.erase(sub->childrens.begin() + static_cast<std::ptrdiff_t>(*it));
            Int64 total = 0;
            for (size_t j = 0; j < sub->childrens.size(); ++j) {
                const auto& entry = sub->childrens[j];
                if (!entry) continue;
                entry->setFinderID(static_cast<Int>(j));
                setCheckState(*entry, CheckState::unchecked);
                total += entry->size;
            }
            sub->size = total;
            setCheckState(*sub, CheckState::unchecked);
        }
        for (auto it = removed.rbegin(); it != removed.rend(); ++it)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
        Int64 total = 0;
        // A category with an attachment keeps its applications' existing finder IDs.
        const bool renumber = !top->attachInfomation.has_value();
        for (size_t i = 0; i < list.size(); ++i) {
            if (renumber) list[i]->setFinderID(static_cast<Int>(i));
            total += list[i]->size;
            setCheckState(*list[i], CheckState::unchecked);
        }
        top->size = total;
        top->childrenCateogry = std::move(list);
    }
    return {freed, std::move(failed), std::move(text), {}};
}

}  // namespace tessaly
