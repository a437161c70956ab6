#pragma once
// A root laid out as the target's system is: the root's /etc, /var and /tmp links into
// /private, the system's folders, settings, jobs and applications, other makers' items, and the
// places the cleans reach. Each location is classified, so that every cleaner that can reach
// them is run against the same table.

#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

struct SystemLocation {
    enum class Kind {
        system,       // the system's own: stays, whoever asks
        otherMakers,  // another maker's, outside the places the cleans reach: stays
        cleanable,    // inside a place the cleans reach: a clean of it may remove it
    };
    Kind kind;
    std::string path;  // logical; a file holding a few bytes, or the link itself
};

// The layout's locations (at least 80), in the order they are made.
const std::vector<SystemLocation>& macLayout();
// Makes the layout (root's, as the system installs it) and the root's links.
void makeMacLayout(TempRoot& root);
// The contents of each file of the layout.
inline constexpr const char* kMacLayoutBytes = "system bytes";

}  // namespace testsupport
