#pragma once
// The scan-status table every scan shares: feature finderID -> the raw value of its ScanState.
// Each call is one step safe from any thread; nothing holds the table across steps. Scans reach
// it through SuperScanService; the walks below the scanners (search trees, tool runs) ask it
// whether their scan was stopped.

#include <map>
#include <optional>

#include "Platform/Base/Types.h"

namespace tessaly {

enum class ScanState : platform::Int { start = 0, end = 1, suspend = 2 };

class ScanStatusTable {
  public:
    using Int = platform::Int;

    static std::map<Int, Int> all();
    static void setAll(std::map<Int, Int> table);
    static std::optional<Int> entry(Int finderID);  // nullopt when missing
    static void set(Int finderID, Int state);
    // True when the entry is present and holds that state (a missing entry is neither).
    static bool is(Int finderID, ScanState state);
    // False when the entry says start, else sets start and gives true, so that of two scans
    // started at once only one runs.
    static bool startUnlessStarted(Int finderID);
};

}  // namespace tessaly
