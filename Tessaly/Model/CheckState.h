#pragma once
// A record's check box: ticked, not ticked, or mixed (some of what lies below it ticked). The
// records keep the box as the integer their interface gives it (1, 0 and -1; an entry packs it
// in a byte): checkState and setCheckState are the one place that converts. setAll and settle
// are the application's rules for a tree of boxes.

#include <type_traits>

#include "Tessaly/Model/Common.h"

namespace tessaly {

enum class CheckState : Int { mixed = -1, unchecked = 0, checked = 1 };

constexpr CheckState checkedIf(bool ticked) {
    return ticked ? CheckState::checked : CheckState::unchecked;
}

// The box of a FileInformation, CategoryInformation or FeatureInformation.
template <class Record>
CheckState checkState(const Record& record) {
    return static_cast<CheckState>(static_cast<Int>(record.state));
}
template <class Record>
void setCheckState(Record& record, CheckState state) {
    record.state = static_cast<std::remove_cvref_t<decltype(record.state)>>(state);
}

// The entry and everything below it; the category and every entry in it.
void setAll(FileInformation& entry, CheckState state);
void setAll(CategoryInformation& category, CheckState state);
// A parent's box follows its children (settled first): all checked, checked; all unchecked,
// unchecked; else mixed. An entry without children keeps its own box; a category without
// entries is unchecked.
CheckState settle(FileInformation& entry);
void settle(CategoryInformation& category);

}  // namespace tessaly
