/*
 * Checks the rule that picks how an item is removed: in the process itself, through the helper, or
 * not at all. Each row pairs an account with facts made up in memory, so no file is touched. The
 * rows show that an unreadable item or a refused place stops the removal whoever owns the item.
 * Ownership is reported apart from the route.
 */
#include "Platform/FileSystem/OwnershipRule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::RemovalFacts;
using platform::RemovalRoute;

// The owner rule's one composition, from facts alone (the shredder's test runs the same cases
// through a caller on a real tree).
TEST(OwnershipRuleTest, DecideRemovalTable) {
    const platform::LoginAccount alice{"alice", 501, {20}};
    const platform::LoginAccount root{"root", 0, {0}};
    // An empty owner or folder value means that it could not be found out, which is not the same
    // as false. A place value is a refusal and carries its reason.
    auto facts = [](std::optional<uid_t> owner, std::optional<bool> folder,
                    std::optional<std::string> place = std::nullopt) {
        RemovalFacts f;
        f.owner = owner;
        f.folderLetsLogin = folder;
        f.placeRefusal = std::move(place);
        return f;
    };
    RemovalFacts unreadable = facts(std::nullopt, std::nullopt);
    unreadable.unreadable = "“x” couldn’t be read: Permission denied";
    const std::string system = "“x” belongs to the system or another user";
    const std::string guarded = "“x” belongs to the system";
    struct Case {
        const char* what;
        const platform::LoginAccount& login;
        RemovalFacts facts;
        RemovalRoute route;
        std::string reason;
        bool owns;
    } cases[] = {
        {"own item", alice, facts(501, true), RemovalRoute::inProcess, "", true},
        {"own item, folder refuses", alice, facts(501, false), RemovalRoute::helper, "", true},
        {"another user's", alice, facts(65534, true), RemovalRoute::helper, "", false},
        {"root's in an allowed place", alice, facts(0, true), RemovalRoute::helper, "", false},
        {"root's in an allowed place, as root", root, facts(0, true), RemovalRoute::inProcess, "",
         true},
        {"root's outside, as root", root, facts(0, true, system), RemovalRoute::neither, system,
         true},
        {"root's outside", alice, facts(0, true, system), RemovalRoute::neither, system, false},
        {"protected location", alice, facts(501, true, guarded), RemovalRoute::neither, guarded,
         true},
        {"unreadable", alice, unreadable, RemovalRoute::neither, unreadable.unreadable, false},
        {"unreadable folder", alice, facts(501, std::nullopt), RemovalRoute::neither,
         "“x” couldn’t be read", true},
    };
    for (const auto& c : cases) {
        // For alice, owner 501 with a willing folder goes in process, and with an unwilling one to
        // the helper, though she owns the item both times. An unknown folder answer goes neither
        // way. The name "x" appears in the reason made up for that case, while given reasons pass
        // through unchanged.
        auto decision = platform::decideRemoval(c.login, c.facts, "x");
        EXPECT_EQ(decision.route, c.route) << c.what;
        EXPECT_EQ(decision.reason, c.reason) << c.what;
        EXPECT_EQ(decision.loginOwns, c.owns) << c.what;
    }
}

}  // namespace
