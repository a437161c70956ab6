// The pruning every privacy cleaner ends with, over model trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"

using tessaly::CategoryInformation;
using tessaly::DeleteStatus;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::PrivacyCleanService;

namespace {

// Short names keep the case table readable. In the rendered text they appear as 0, 2 and 3.
constexpr DeleteStatus N = DeleteStatus::None, OK = DeleteStatus::DeleteSuccess,
                       ERR = DeleteStatus::DeleteError;

struct RowSpec {
    Int state;
    DeleteStatus status;
};
// One item under the category. With removeCategory set, the item is dropped once it has no rows
// and is otherwise renumbered by position; without it, the item stays even when empty and keeps
// its finderID.
struct GroupSpec {
    Int state;
    bool removeCategory;  // a list or application item, rather than a kind item
    Int finderID;
    std::vector<RowSpec> rows;
};

// Group "g<i>" holds rows "g<i>r<j>", numbered and parented wrongly on purpose, so that the
// renumbering shows.
std::shared_ptr<CategoryInformation> makeTree(const std::vector<GroupSpec>& groups) {
    auto category = std::make_shared<CategoryInformation>(
        1, 4, "Recent Item", platform::Image(), 0, "",
        tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy), std::vector<tessaly::URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    for (size_t i = 0; i < groups.size(); ++i) {
        const GroupSpec& g = groups[i];
        const std::string title = "g" + std::to_string(i);
        auto group = std::make_shared<FileInformation>(
            g.state, g.finderID, 0, title, platform::Image(), 0, platform::Date::now(),
            tessaly::URL::fileURLWithPath("/store/" + title), "", true, g.removeCategory,
            std::any(), std::vector<std::shared_ptr<FileInformation>>{}, category, 3, 0, nullptr);
        for (size_t j = 0; j < g.rows.size(); ++j) {
            const std::string rowTitle = title + "r" + std::to_string(j);
            // Rows start with numbers from 10 and parent 77, values no expected text contains, so
            // a row that was not renumbered stands out. Sizes run from 1 and let the test match
            // each size to its title.
            auto row = std::make_shared<FileInformation>(
                g.rows[j].state, 10 + static_cast<Int>(j), 77, rowTitle, platform::Image(),
                static_cast<Int>(j) + 1, platform::Date::now(),
                tessaly::URL::fileURLWithPath("/store/" + rowTitle), "", true, false, std::any(),
                std::vector<std::shared_ptr<FileInformation>>{}, category, 3, 1, group);
            // The status is set after construction, as the clean would have left it before
            // pruning.
            row->deleteStatus = tessaly::rawValue(g.rows[j].status);
            group->childrens.push_back(row);
        }
        category->childrens.push_back(group);
    }
    return category;
}

// "g<i>#finderID[row#finderID^parentFinderID/status ...]"; states are checked apart.
std::string render(const CategoryInformation& category) {
    std::string out;
    for (const auto& g : category.childrens) {
        if (!out.empty()) out += " ";
        out += g->title + "#" + std::to_string(g->finderID()) + "[";
        for (size_t j = 0; j < g->childrens.size(); ++j) {
            const auto& r = g->childrens[j];
            if (j) out += " ";
            out += r->title + "#" + std::to_string(r->finderID()) + "^" +
                   std::to_string(r->parentFinderID) + "/" + std::to_string(r->deleteStatus);
        }
        out += "]";
    }
    return out;
}

}  // namespace

TEST(PrivacySortCategoryTest, DropsRemovedRowsAndEmptiedListsAndRenumbersWhatStays) {
    struct Case {
        const char* name;
        std::vector<GroupSpec> groups;
        const char* expected;
    };
    // In the case of emptied list items, g0 and g2 lose all their rows and go, while g1 is a kind
    // item and stays empty as number 1. g3 becomes number 1 by position, and its row r1 becomes
    // number 0 under parent 1. g4 is at state 0, so it keeps its removed row and moves up to
    // number 2.
    const std::vector<Case> cases = {
        {"nothing ticked: lists empty from the scan go, kind items stay",
         {{0, false, 0, {{0, N}, {0, N}}},
          {0, true, 1, {}},
          {0, true, 2, {{0, N}}},
          {0, false, 3, {}}},
         "g0#0[g0r0#0^0/0 g0r1#1^0/0] g2#1[g2r0#0^1/0] g3#3[]"},
        {"the middle of three rows failed",
         {{1, false, 5, {{1, OK}, {1, ERR}, {1, OK}}}},
         "g0#5[g0r1#0^5/3]"},
        {"a group at state 0 keeps its removed rows",
         {{0, false, 0, {{1, OK}, {1, OK}}}, {-1, false, 1, {{1, OK}, {0, N}}}},
         "g0#0[g0r0#0^0/2 g0r1#1^0/2] g1#1[g1r1#0^1/0]"},
        {"two ticked groups lose all their removed rows",
         {{1, false, 0, {{1, OK}, {0, N}, {1, OK}}}, {1, false, 1, {{1, OK}, {1, OK}, {1, ERR}}}},
         "g0#0[g0r1#0^0/0] g1#1[g1r2#0^1/3]"},
        {"emptied list items go and the rest move up; an emptied kind item stays",
         {{1, true, 0, {{1, OK}}},
          {1, false, 1, {{1, OK}}},
          {1, true, 2, {{1, OK}, {1, OK}}},
          {-1, true, 3, {{1, OK}, {0, N}}},
          {0, true, 4, {{1, OK}}}},
         "g1#1[] g3#1[g3r1#0^1/0] g4#2[g4r0#0^2/2]"},
        {"a group at state 0 that is empty goes all the same",
         {{0, true, 0, {}}, {1, true, 1, {{1, ERR}}}},
         "g1#0[g1r0#0^0/3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto category = makeTree(c.groups);
        PrivacyCleanService::sortCategory(category);
        EXPECT_EQ(render(*category), c.expected);
        for (const auto& g : category->childrens) {
            // Ticks are cleared everywhere, also on items that started at -1 and on rows that
            // failed.
            EXPECT_EQ(g->state, 0) << g->title;
            for (const auto& r : g->childrens) {
                EXPECT_EQ(r->state, 0) << r->title;
                // The digest follows the new numbers.
                const std::string prefix =
                    std::to_string(r->finderID()) + ":" + std::to_string(r->parentFinderID) + ":";
                // A result of 0 from rfind with position 0 means the digest starts with the
                // prefix. For g2r0 in the first case that is "0:1:", so a digest left over from
                // the old numbers would not match.
                EXPECT_EQ(r->hashValueString().rfind(prefix, 0), 0u) << r->title;
                // Sizes stay with their rows.
                EXPECT_EQ(r->size, std::stoi(r->title.substr(r->title.find('r') + 1)) + 1);
            }
        }
        // The category's own state and number are as makeTree set them, so the reset stops at its
        // items and rows.
        EXPECT_EQ(category->state, 1);
        EXPECT_EQ(category->finderID(), 4);
    }
}

TEST(PrivacySortCategoryTest, DeleteEnumHasOnlyItsTwoRawValues) {
    using E = PrivacyCleanService::PrivacyDeleteEnum;
    EXPECT_EQ(PrivacyCleanService::rawValue(E::Success), 0);
    EXPECT_EQ(PrivacyCleanService::rawValue(E::Fail), 1);
    EXPECT_EQ(PrivacyCleanService::PrivacyDeleteEnumFromRawValue(0), E::Success);
    EXPECT_EQ(PrivacyCleanService::PrivacyDeleteEnumFromRawValue(1), E::Fail);
    // Values on both sides of the valid range give an empty result, not a default case.
    for (Int raw : {-1, 2, 3})
        EXPECT_FALSE(PrivacyCleanService::PrivacyDeleteEnumFromRawValue(raw));
}
