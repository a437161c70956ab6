// The update of a duplicate tree after a clean.
#include <set>
#include <utility>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

namespace tessaly {

namespace {

const Int kRemoved = rawValue(DeleteStatus::DeleteSuccess);

}  // namespace

DuplicateScanService::SortResult DuplicateScanService::sortCategory(
    const std::shared_ptr<CategoryInformation>& allCategory) {
    Int64 freed = 0;
    std::vector<std::shared_ptr<FileInformation>> failed;
    std::string text;
    if (!allCategory) return {0, {}, ""};

    // Take out the removed members of every selected group: a fully selected group had all its
    // members removed or failed, a partly selected one only its checked members.
    auto& groups = allCategory->childrens;
    std::vector<std::shared_ptr<FileInformation>> kept;
    for (const auto& group : groups) {
        if (!group) continue;
        if (checkState(*group) == CheckState::checked || checkState(*group) == CheckState::mixed) {
            const char* separator = checkState(*group) == CheckState::checked ? "," : "\n";
            std::vector<std::shared_ptr<FileInformation>> members;
            for (const auto& m : group->childrens) {
                if (!m) continue;
                const bool selected = checkState(*group) == CheckState::checked ||
                                      checkState(*m) == CheckState::checked;
                if (selected && m->deleteStatus == kRemoved) {
                    freed += m->size;
                    continue;
                }
                if (selected) {
                    failed.push_back(m);
                    text += m->deleteErrorDesc;
                    text += separator;
                    // A folder whose removal failed may have lost part of itself: it is no
                    // copy of its twins any more.
                    if (group->fileKind == tessaly::rawValue(FilesKind::Folder) ||
                        m->fileKind != tessaly::rawValue(FilesKind::File))
                        continue;
                }
                members.push_back(m);
            }
            group->childrens = std::move(members);
            if (group->childrens.size() < 2) continue;
        }
        kept.push_back(group);
    }
    groups = std::move(kept);
    // A group whose first member went is titled by the one now first, and listed by it.
    for (const auto& group : groups) {
        if (group->childrens.empty() || !group->childrens.front()) continue;
        const auto& first = group->childrens.front();
        group->title = first->title;
        group->icon = first->icon;
    }
    duplicate_detail::orderByFirstMember(groups);

    // Renumber, turn every check box off, recompute the sizes.
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        group->setFinderID(static_cast<Int>(i));
        setCheckState(*group, CheckState::unchecked);
        Int64 size = 0;
        for (size_t j = 0; j < group->childrens.size(); ++j) {
            const auto& m = group->childrens[j];
            setCheckState(*m, CheckState::unchecked);
            m->parentFinderID = group->finderID();
            m->setFinderID(static_cast<Int>(j));
            size += m->size;
        }
        group->size = size;
    }

    // New kind categories, filled in list order; a folder group stays a folder group whatever
    // its members are (a copied bundle is a package).
    auto kinds = duplicate_detail::makeKindCategories(allCategory, allCategory->featureInfo());
    std::set<Int> missing;
    Int64 total = 0;
    for (const auto& group : groups) {
        total += group->size;
        std::vector<Int> kindList;
        if (group->fileKind == tessaly::rawValue(FilesKind::Folder))
            kindList = {tessaly::rawValue(DuplicateKind::Other),
                        tessaly::rawValue(DuplicateKind::Folder)};
        else if (!group->childrens.empty())
            kindList = sortFile(group->childrens.front());
        duplicate_detail::fileGroup(kinds, group, kindList, missing);
    }
    allCategory->size = total;
    return {freed, std::move(failed), std::move(text)};
}

}  // namespace tessaly
