#pragma once
// The result tree's check boxes, set as the application's would be (the rules themselves are
// the library's: Tessaly/Model/CheckState.h).

#include "Options.h"
#include "RecordJson.h"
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

// A dry run's report, the same for every clean: {"dryRun": true, "inProcess": [{"path", "size"}],
// "helper": [...], "refused": [{"path", "size", "reason"}], "size": the bytes that would go}.
// Refused are the entries the selection already failed (left in the tree with a reason) and
// those a protected location holds; `refused` lists them for the command's line.
struct DryRun {
    Json json;
    std::vector<Kept> refused;
};
DryRun dryRunReport(const std::vector<std::shared_ptr<tessaly::CategoryInformation>>& tree,
                    const tessaly::FileInformationSet& inProcess,
                    const tessaly::FileInformationSet& helper);
// Prints the report; a dry run of what the clean would refuse fails as the clean would, with a
// line saying what it would keep and why (status 1).
int printDryRun(const DryRun& report);

}  // namespace host
