#pragma once
// Items a scan listed that are gone by the clean, each with another item whose name folds like
// the listed one (case, Unicode normalisation): on the case-insensitive volume a missing
// spelling finds that other item, so a removal of the listed name must leave it alone. One
// table for every cleaner's tests.

#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

struct CaseTwin {
    const char* what;
    std::string listed;  // the logical path the scan listed
    std::string twin;    // the other item, there by the clean
    bool folder = false;
    // In the sticky /Users/Shared: the twin is another user's (nobody's).
    bool shared = false;
};

// File, folder, NFC name with its NFD twin, trash item, and another user's twin in the sticky
// shared folder, below the home.
std::vector<CaseTwin> caseTwins(const std::string& home);

// Before the scan: the listed item (a file, or a folder holding one).
void makeListed(TempRoot& root, const CaseTwin& row);
// After the scan: the listed item taken away by its owner, the twin put there.
void replaceByTwin(TempRoot& root, const CaseTwin& row);
// The twin is there as it was made.
bool twinIntact(const TempRoot& root, const CaseTwin& row);
// Takes both away, for the next row.
void clearRow(TempRoot& root, const CaseTwin& row);

}  // namespace testsupport
