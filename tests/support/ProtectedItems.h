#pragma once
// A root holding one item of each protected location (the system's folders, its preferences
// and applications, the product's helpers, bundle, support folder and preferences), and items
// beside them that cleans may remove. One table for the protected-location rule's tests and for
// every cleaner that can reach such items.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

// The product the table is written for: com.velmora.Klarevo, its helpers
// com.velmora.KlarevoHelper and Quorvex, its bundle /Applications/Klarevo.app.
inline constexpr const char* kProductIdentifier = "com.velmora.Klarevo";
inline constexpr const char* kProductBundle = "/Applications/Klarevo.app";

struct ProtectedItem {
    const char* what;
    std::string path;   // logical, spelt as on disk
    bool file = true;   // a regular file (else a folder holding one)
    // A login's (uid kFirstLoginUID) unless an owner is given: outside the places the cleans
    // reach, what root and the system's accounts own stays whatever the list says.
    bool loginsOwn = false;
};

// One per protected location, each holding a few bytes.
std::vector<ProtectedItem> protectedItems(const std::string& home);
// What lies beside them and is no system's: /usr/local, another maker's preference, job and
// helper tool, an application of the system's maker the user may uninstall.
std::vector<ProtectedItem> removableNeighbours(const std::string& home);

// Makes every item of both tables that is not there yet (an application with its Info.plist),
// root's or, when given, owner's, and sets the product's identity to the table's
// (platform::setProductIdentity).
void makeProtectedItems(TempRoot& root, std::optional<uid_t> owner = std::nullopt);

}  // namespace testsupport
