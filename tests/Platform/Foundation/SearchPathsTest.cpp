/*
 * Checks that standard folder lookups and the home folder are derived from a login name kept as
 * shared process state. Each test sets a name first, compares plain path strings, and puts the
 * empty name back at the end, so that later tests in the same process do not inherit it.
 */
#include "Platform/Foundation/SearchPaths.h"

#include <gtest/gtest.h>

#include "Platform/System/UserIdentity.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

using Paths = std::vector<std::string>;

TEST(SearchPathsTest, FoldersOfEachDomainFromTheLoginName) {
    setUserName("bob");
    struct Case {
        SearchPathDirectory directory;
        SearchPathDomainMask domains;
        // With false the tilde stays in the path, so "~/Library" does not depend on the login
        // name; with true it becomes "/Users/bob/Library".
        bool expand;
        Paths paths;
    } cases[] = {
        {SearchPathDirectory::libraryDirectory, localDomainMask, true, {"/Library"}},
        {SearchPathDirectory::allLibrariesDirectory, userDomainMask, true, {"/Users/bob/Library"}},
        {SearchPathDirectory::allLibrariesDirectory, userDomainMask, false, {"~/Library"}},
        {SearchPathDirectory::applicationSupportDirectory,
         userDomainMask,
         true,
         {"/Users/bob/Library/Application Support"}},
        {SearchPathDirectory::applicationSupportDirectory,
         userDomainMask | localDomainMask,
         true,
         {"/Users/bob/Library/Application Support", "/Library/Application Support"}},
        {SearchPathDirectory::libraryDirectory, 0, true, {}},
    };
    for (const auto& c : cases) {
        // front() on an empty list is undefined, so the row whose mask is 0 gets a fixed label.
        SCOPED_TRACE(c.paths.empty() ? "none" : c.paths.front());
        EXPECT_EQ(NSSearchPathForDirectoriesInDomains(c.directory, c.domains, c.expand), c.paths);
    }
    setUserName("");
}

TEST(SearchPathsTest, HomeDirectoryFollowsTheLoginNameUntilSet) {
    setUserName("carol");
    EXPECT_EQ(NSHomeDirectory(), "/Users/carol");
    setHomeDirectory("/Users/Shared/home");
    EXPECT_EQ(NSHomeDirectory(), "/Users/Shared/home");
    // An empty string removes the override, and the home folder is computed from "carol" again.
    setHomeDirectory("");
    EXPECT_EQ(NSHomeDirectory(), "/Users/carol");
    setUserName("");
}

}  // namespace
}  // namespace platform
