#include "Tessaly/Scan/DeletableRule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/TempRoot.h"

namespace {

using platform::RemovalRoute;

class DeletableRuleTest : public testsupport::TempRootTest {};

// The clean's sort asks the owner rule (platform::decideRemoval) as the folder is now: the
// login's own item stays in process, another user's goes to the helper, and an item or folder
// that cannot be read is neither's, with the reason.
TEST_F(DeletableRuleTest, TheCleanSortsByTheOwnerRule) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string dir = home() + "/Sort";
    writeFile(dir + "/own", "x");
    chown(dir + "/own", 54321);  // no account: the login's, as the rule reads it
    writeFile(dir + "/theirs", "x");
    chown(dir + "/theirs", testsupport::kNobodyUID);
    chmod(dir, 0777);  // the folder lets the login unlink
    struct Case {
        std::string path;
        std::optional<uid_t> recorded;
        RemovalRoute route;
    } cases[] = {
        {dir + "/own", std::nullopt, RemovalRoute::inProcess},
        {dir + "/own", 54321, RemovalRoute::inProcess},
        {dir + "/theirs", std::nullopt, RemovalRoute::helper},
        {dir + "/missing", std::nullopt, RemovalRoute::neither},
        {home() + "/Gone/item", 54321, RemovalRoute::neither},
    };
    tessaly::CleanDeletableTest rule;
    for (const auto& c : cases) {
        auto decision = rule(c.path, c.recorded);
        EXPECT_EQ(decision.route, c.route) << c.path;
        EXPECT_EQ(decision.reason.empty(), c.route != RemovalRoute::neither)
            << c.path << ": " << decision.reason;
    }
}

}  // namespace
