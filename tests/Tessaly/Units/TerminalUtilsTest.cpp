/*
 * Runs small shell scripts as tools inside a temporary root and compares the text that comes back.
 * The static TerminalUtils::runTerminal and a TerminalUtilsClass object are held to the same
 * results wherever both are called. Odd output, odd arguments, output of several megabytes and
 * tools that cannot start each get a test.
 */
#include "Tessaly/Units/TerminalUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

using namespace tessaly;

namespace {

using TerminalUtilsTest = testsupport::TempRootTest;

TEST_F(TerminalUtilsTest, RunTerminalReturnsTheWholeOutputAsText) {
    // In the third case \377 is a byte that UTF-8 never uses, and the whole result becomes
    // "Error": the readable "ok" before it is dropped too.
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    } cases[] = {
        {"silent", "exit 0\n", ""},
        {"text", "printf 'one\\ntwo \\303\\251\\n'\n", "one\ntwo \xC3\xA9\n"},
        {"not UTF-8", "printf 'ok\\377\\n'\n", "Error"},
        {"a failing tool still yields its output", "echo partial; exit 3\n", "partial\n"},
        {"standard error is not collected", "echo out; echo err >&2\n", "out\n"},
        {"standard input is empty", "cat; echo done\n", "done\n"},
    };
    for (const auto& c : cases) {
        writeTool("/usr/bin/tool", c.script);
        EXPECT_EQ(TerminalUtils::runTerminal("/usr/bin/tool", {}), c.expected) << c.name;
        EXPECT_EQ(TerminalUtilsClass(3).runTerminal("/usr/bin/tool", {}), c.expected) << c.name;
    }
}

TEST_F(TerminalUtilsTest, ArgumentsReachTheToolUnchanged) {
    // The brackets make the borders of the arguments visible, so the empty argument shows up as
    // [].
    writeTool("/usr/bin/args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    std::vector<std::string> args{"a b", "*", "$HOME", "'q'", "", "-x"};
    EXPECT_EQ(TerminalUtils::runTerminal("/usr/bin/args", args), "[a b][*][$HOME]['q'][][-x]");
}

TEST_F(TerminalUtilsTest, OutputLargerThanAPipeIsReadToItsEnd) {
    // Far more than a pipe holds: the child blocks unless the runner reads while it waits.
    writeTool("/usr/bin/big", "head -c 3145728 /dev/zero | tr '\\000' x; printf TAIL\n");
    std::string out = TerminalUtils::runTerminal("/usr/bin/big", {});
    ASSERT_EQ(out.size(), 3145728u + 4);
    EXPECT_EQ(out.substr(out.size() - 4), "TAIL");
    // Index 3145728 is the T of TAIL, so exactly 3 x 1024 x 1024 x's come before it.
    EXPECT_EQ(out.find_first_not_of('x'), 3145728u);
}

TEST_F(TerminalUtilsTest, AToolThatCannotStartGivesTheEmptyText) {
    writeFile("/usr/bin/plain", "not a program");
    mkdir("/usr/bin/folder");
    for (const char* path :
         {"/usr/bin/missing", "/usr/bin/plain", "/usr/bin/folder", "relative", ""}) {
        EXPECT_EQ(TerminalUtils::runTerminal(path, {}), "") << path;
        EXPECT_EQ(TerminalUtilsClass(1).runTerminal(path, {"x"}), "") << path;
    }
    // This tool would print hi, so the empty result comes from the argument. The explicit length 3
    // keeps the NUL inside the string.
    writeTool("/usr/bin/tool", "echo hi\n");
    EXPECT_EQ(TerminalUtils::runTerminal("/usr/bin/tool", {std::string("a\0b", 3)}), "");
}

}  // namespace
