#include "Tessaly/Units/FileHashUnit.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(FileHashUnitTest, SharedInstanceKeepsTheScanState) {
    FileHashUnit& unit = FileHashUnit::shard();
    EXPECT_EQ(&unit, &FileHashUnit::shard());
    EXPECT_EQ(unit.scanState(), 0);

    unit.setScanState(2);
    EXPECT_EQ(FileHashUnit::shard().scanState(), 2);
    unit.setScanState(0);
    EXPECT_EQ(FileHashUnit::shard().scanState(), 0);
}

}  // namespace
}  // namespace tessaly
