// Libraries opened at their first call: what is there is found, and what is missing ends the
// process with a message naming the library, or gives nothing where the caller can go without.
#include "Platform/System/SharedLibrary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SharedLibraryTest, FindsTheFunctionsOfALibraryThatIsThere) {
    static constinit platform::SharedLibrary c("libc.so.6");
    EXPECT_TRUE(c.available());
    auto length = reinterpret_cast<decltype(&std::strlen)>(c.required("strlen"));
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(c.optional("no_such_function_in_libc"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryOrFunctionIsNamed) {
    static constinit platform::SharedLibrary missing("libtessaly-missing.so.9");
    EXPECT_FALSE(missing.available());
    EXPECT_EQ(missing.optional("anything"), nullptr);
    EXPECT_EXIT(missing.required("anything"), ::testing::ExitedWithCode(127),
                "cannot load libtessaly-missing.so.9: .*libtessaly-missing.so.9");
    static constinit platform::SharedLibrary c("libc.so.6");
    EXPECT_EXIT(c.required("no_such_function_in_libc"), ::testing::ExitedWithCode(127),
                "cannot load libc.so.6: it has no no_such_function_in_libc");
}

}  // namespace
