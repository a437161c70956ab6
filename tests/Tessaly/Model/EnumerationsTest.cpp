/*
 * Pins the numbers behind the enumerations, first as ranges and then name by name. fromRawValue
 * must give a case for the values from first to last and nothing for the probes outside, and
 * rawValue must undo it. The range test would still pass if two cases swapped numbers, which is
 * why the second test ties names to values.
 */
#include "Tessaly/Model/Enumerations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaly {
namespace {

// Each table as (first, last) raw value, probed one past either end.
struct RangeCase {
    std::string name;
    Int first;
    Int last;
    std::function<bool(Int)> converts;    // fromRawValue gives a case
    std::function<bool(Int)> roundTrips;  // rawValue(fromRawValue(v)) == v
};

// Hides the enumeration type behind two plain functions of Int, so that tables of different types
// fit in one vector and share one loop.
template <class E>
RangeCase rangeCase(std::string name, Int first, Int last) {
    return {std::move(name), first, last, [](Int v) { return fromRawValue<E>(v).has_value(); },
            [](Int v) {
                auto e = fromRawValue<E>(v);
                // The test of e comes first, so a value without a case counts as a failed round
                // trip instead of an empty optional being read.
                return e && rawValue(*e) == v;
            }};
}

TEST(EnumerationsTest, RawValueTablesAreExactlyTheirRanges) {
    const std::vector<RangeCase> cases = {
        rangeCase<CategoryInfomationKind>("CategoryInfomationKind", 1, 13),
        rangeCase<FilesKind>("FilesKind", 0, 4),
        rangeCase<DeleteStatus>("DeleteStatus", 0, 3),
        rangeCase<LargeAndOldFilesKind>("LargeAndOldFilesKind", 0, 3),
        rangeCase<DuplicateKind>("DuplicateKind", 0, 5),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.converts(c.first - 1));
        EXPECT_FALSE(c.converts(c.last + 1));
        EXPECT_FALSE(c.converts(-1));
        // The extremes catch a conversion that narrows before it checks: the low bits of INT64_MIN
        // are all 0, which would pass as a valid case in the tables starting at 0.
        EXPECT_FALSE(c.converts(INT64_MIN));
        EXPECT_FALSE(c.converts(INT64_MAX));
        for (Int v = c.first; v <= c.last; ++v) EXPECT_TRUE(c.roundTrips(v)) << v;
    }
}

TEST(EnumerationsTest, NamedCasesHaveTheirStoredValues) {
    EXPECT_EQ(rawValue(CategoryInfomationKind::Common), 1);
    EXPECT_EQ(rawValue(CategoryInfomationKind::SystemCache), 2);
    EXPECT_EQ(rawValue(CategoryInfomationKind::OtherTrashBin), 3);
    EXPECT_EQ(rawValue(CategoryInfomationKind::EmailAttachment), 4);
    EXPECT_EQ(rawValue(CategoryInfomationKind::LargeAndOldFileAllSet), 5);
    EXPECT_EQ(rawValue(CategoryInfomationKind::App), 6);
    EXPECT_EQ(rawValue(CategoryInfomationKind::AnalysisDisk), 13);
    EXPECT_EQ(fromRawValue<CategoryInfomationKind>(12), CategoryInfomationKind::LoginItem);
    EXPECT_EQ(fromRawValue<FilesKind>(2), FilesKind::Package);
    EXPECT_EQ(fromRawValue<FilesKind>(4), FilesKind::Maintenance);
    EXPECT_EQ(fromRawValue<DeleteStatus>(0), DeleteStatus::None);
    EXPECT_EQ(fromRawValue<DeleteStatus>(1), DeleteStatus::Deleteing);
    EXPECT_EQ(fromRawValue<DeleteStatus>(3), DeleteStatus::DeleteError);
    EXPECT_EQ(fromRawValue<LargeAndOldFilesKind>(3), LargeAndOldFilesKind::BySize);
    EXPECT_EQ(fromRawValue<DuplicateKind>(5), DuplicateKind::ByOther);
}

}  // namespace
}  // namespace tessaly
