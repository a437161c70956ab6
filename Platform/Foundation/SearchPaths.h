#pragma once
// The platform's standard folders: NSSearchPathForDirectoriesInDomains and NSHomeDirectory().
// The user domain is built from NSUserName() ("/Users/<login>/..."), the local domain lies
// under "/Library", as on the platform itself; nothing is looked at on disk.

#include <string>
#include <vector>

namespace platform {

enum class SearchPathDirectory {
    libraryDirectory,             // Library
    allLibrariesDirectory,        // every Library of the domain; here the one above
    applicationSupportDirectory,  // Library/Application Support
};

using SearchPathDomainMask = unsigned;
inline constexpr SearchPathDomainMask userDomainMask = 1;
inline constexpr SearchPathDomainMask localDomainMask = 2;

// The folders of the directory in the domains asked for, user domain first. Without
// expandTilde the user domain's paths start with "~".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                             SearchPathDomainMask domainMask,
                                                             bool expandTilde);

// "/Users/<login>" from NSUserName() unless set; "" restores that default.
std::string NSHomeDirectory();
void setHomeDirectory(const std::string& path);

}  // namespace platform
