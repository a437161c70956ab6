/*
 * Builds library and home paths from strings alone. A home set through setHomeDirectory is shared
 * by the whole process and changes only NSHomeDirectory; the search paths go on using NSUserName.
 */
#include "Platform/Foundation/SearchPaths.h"

#include <mutex>

#include "Platform/Base/Guarded.h"
#include "Platform/System/UserIdentity.h"

namespace platform {
namespace {

Guarded<std::string>& homeOverride() {
    static Guarded<std::string> s;
    return s;
}

const char* componentOf(SearchPathDirectory directory) {
    switch (directory) {
        case SearchPathDirectory::libraryDirectory:
        case SearchPathDirectory::allLibrariesDirectory:
            return "Library";
        case SearchPathDirectory::applicationSupportDirectory:
            return "Library/Application Support";
    }
    return "Library";
}

}  // namespace

std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                             SearchPathDomainMask domainMask,
                                                             bool expandTilde) {
    std::vector<std::string> paths;
    const std::string component = componentOf(directory);
    // The domains are bits: 3 asks for both and 0 gives an empty list. Application support with 3
    // and no expansion gives "~/Library/Application Support", then "/Library/Application Support".
    if (domainMask & userDomainMask)
        paths.push_back((expandTilde ? "/Users/" + NSUserName() : std::string("~")) + "/" +
                        component);
    if (domainMask & localDomainMask) paths.push_back("/" + component);
    return paths;
}

std::string NSHomeDirectory() {
    // Tests and returns one local copy, so a concurrent set cannot slip between the two.
    if (std::string home = homeOverride().get(); !home.empty()) return home;
    return "/Users/" + NSUserName();
}

void setHomeDirectory(const std::string& path) {
    homeOverride().set(path);
}

}  // namespace platform
