#pragma once
// The result tree's check boxes, set as the application's would be (the rules themselves are
// the library's: Tessaly/Model/CheckState.h).

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FileInformation.h"

namespace host {

using tessaly::checkedIf;
using tessaly::CheckState;
using tessaly::checkState;
using tessaly::setAll;
using tessaly::setCheckState;
using tessaly::settle;

// What the ticks of the categories remove: the ticked entries with nothing below them, and
// their sizes.
struct Ticked {
    size_t items = 0;
    tessaly::Int64 bytes = 0;
};
Ticked ticked(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree);

}  // namespace host
