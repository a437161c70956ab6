#pragma once
// What names what in Chrome's History and Firefox's places.sqlite, as the real browsers' schemas
// hold them, and a check that no such reference names a row that is not there.

#include <string>
#include <vector>

namespace testsupport {

// A column that names a row of another table (or its own); `none` lists the value that names
// nothing ("0" as the browsers write for no visit).
struct StoreReference {
    const char* table;
    const char* column;
    const char* target;
    const char* targetColumn;
    const char* none;
};

const std::vector<StoreReference>& chromeHistoryReferences();
// Chrome's History tables that name no other row.
const std::vector<std::string>& chromeHistoryFreeTables();
const std::vector<StoreReference>& firefoxPlacesReferences();
const std::vector<std::string>& firefoxPlacesFreeTables();

// Every table of the store is one the references name or one known to name nothing, and no
// reference names a row that is not there: GoogleTest failures otherwise.
void expectNoDanglingReferences(const std::string& store,
                                const std::vector<StoreReference>& references,
                                const std::vector<std::string>& free);

}  // namespace testsupport
