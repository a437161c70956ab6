/*
 * Prunes a category tree after a clean: rows whose removal succeeded go first, then removable
 * groups with no rows, and what stays is unticked and renumbered. Ids are positions in the pruned
 * lists, so numbering comes last.
 */
#include "Tessaly/Clean/PrivacyCleanService.h"

#include <algorithm>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {

std::optional<PrivacyCleanService::PrivacyDeleteEnum>
PrivacyCleanService::PrivacyDeleteEnumFromRawValue(Int raw) {
    if (raw == 0) return PrivacyDeleteEnum::Success;
    if (raw == 1) return PrivacyDeleteEnum::Fail;
    return std::nullopt;
}

void PrivacyCleanService::sortCategory(const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return;
    const Int removed = tessaly::rawValue(DeleteStatus::DeleteSuccess);
    auto& groups = category->childrens;
    // One compacting pass per group keeps the order of the rows that stay.
    for (const auto& group : groups) {
        // Reads the ticks the clean ran with, which are reset only in the last loop; an unticked
        // group keeps its rows whatever their status.
        if (!group || checkState(*group) == CheckState::unchecked) continue;
        std::erase_if(group->childrens, [removed](const std::shared_ptr<FileInformation>& row) {
            return row && row->deleteStatus == removed;
        });
    }
    // A group without removeCategory stays even when empty.
    std::erase_if(groups, [](const std::shared_ptr<FileInformation>& group) {
        return group && group->removeCategory && group->childrens.empty();
    });
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        if (!group) continue;
        // If the second of three removable groups went, the third gets id 1, and its rows take 1
        // as parentFinderID below, so this must precede them. Null entries still use up an index.
        if (group->removeCategory) group->setFinderID(static_cast<Int>(i));
        setCheckState(*group, CheckState::unchecked);
        for (size_t j = 0; j < group->childrens.size(); ++j) {
            const auto& row = group->childrens[j];
            if (!row) continue;
            setCheckState(*row, CheckState::unchecked);
            row->parentFinderID = group->finderID();
            row->setFinderID(static_cast<Int>(j));
        }
    }
}

}  // namespace tessaly
