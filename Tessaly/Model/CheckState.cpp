/*
 * Pushes one box state down a tree of records, or recomputes the parents' boxes from the leaves
 * up. settle and settled call each other: settled settles each child before reading its box, so
 * one call on a category brings the whole tree below it up to date.
 */
#include "Tessaly/Model/CheckState.h"

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {

void setAll(FileInformation& entry, CheckState state) {
    setCheckState(entry, state);
    for (const auto& child : entry.childrens)
        if (child) setAll(*child, state);
}

void setAll(CategoryInformation& category, CheckState state) {
    for (const auto& entry : category.childrens)
        if (entry) setAll(*entry, state);
    setCheckState(category, state);
}

namespace {

// The box of a parent whose children's boxes are those settle gives.
template <class Children>
CheckState settled(const Children& childrens, bool all) {
    bool none = true;
    for (const auto& child : childrens) {
        if (!child) continue;
        const CheckState s = settle(*child);
        all = all && s == CheckState::checked;
        none = none && s == CheckState::unchecked;
    }
    return all ? CheckState::checked : none ? CheckState::unchecked : CheckState::mixed;
}

}  // namespace

CheckState settle(FileInformation& entry) {
    if (entry.childrens.empty()) return checkState(entry);
    setCheckState(entry, settled(entry.childrens, true));
    return checkState(entry);
}

void settle(CategoryInformation& category) {
    // An empty list leaves both flags at their starting values, so starting all at false gives
    // unchecked; starting at true would give checked.
    setCheckState(category, settled(category.childrens, !category.childrens.empty()));
}

}  // namespace tessaly
