#pragma once
// The result tree's check boxes, set as the application's would be.

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace host {

// The entry and everything below it.
void setAll(tessaly::FileInformation& e, tessaly::Int state);
// A parent's box follows its children: all checked 1, none 0, else mixed. An entry without
// children keeps its own.
tessaly::Int settle(tessaly::FileInformation& e);
void settle(tessaly::CategoryInformation& c);

// What the ticks of the categories remove: the ticked entries with nothing below them, and
// their sizes.
struct Ticked {
    size_t items = 0;
    tessaly::Int64 bytes = 0;
};
Ticked ticked(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree);

}  // namespace host
