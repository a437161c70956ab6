#include "Platform/Foundation/RegularExpression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using V = std::vector<std::string>;
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes

RegularExpression compile(const std::string& pattern, unsigned options = 0) {
    auto re = RegularExpression::make(pattern, options);
    EXPECT_TRUE(re.has_value()) << pattern;
    return re ? *re : *RegularExpression::make("x");
}

TEST(RegularExpressionTest, InvalidOrEmptyPatternsDoNotCompile) {
    for (const char* p : {"(", "[a-", "*", "a{2,1}", "(?<name", "\\"})
        EXPECT_FALSE(RegularExpression::make(p).has_value()) << p;
    EXPECT_FALSE(RegularExpression::make("").has_value());
    EXPECT_TRUE(RegularExpression::make("a|b").has_value());
}

TEST(RegularExpressionTest, MatchedSubstringsAreTheWholeMatchesInOrder) {
    EXPECT_EQ(compile("ab+").matchedSubstrings("xabbyab a"), (V{"abb", "ab"}));
    EXPECT_EQ(compile("(\\d+)px").matchedSubstrings("10px 20em 30px"), (V{"10px", "30px"}));
    EXPECT_EQ(compile("z").matchedSubstrings("abc"), V{});
    EXPECT_EQ(compile("z").matchedSubstrings(""), V{});
    // Empty matches are found at every position, the end included.
    EXPECT_EQ(compile("x*").matches("ab").size(), 3u);
}

TEST(RegularExpressionTest, CaseInsensitiveOptionIsHonoured) {
    EXPECT_EQ(compile("cache").matchedSubstrings("Cache CACHE cache"), (V{"cache"}));
    EXPECT_EQ(
        compile("cache", RegularExpression::caseInsensitive).matchedSubstrings("Cache CACHE cache"),
        (V{"Cache", "CACHE", "cache"}));
    EXPECT_EQ(compile("\xC3\xA9t\xC3\xA9", RegularExpression::caseInsensitive)
                  .matchedSubstrings("\xC3\x89T\xC3\x89"),
              (V{"\xC3\x89T\xC3\x89"}));
}

TEST(RegularExpressionTest, LineOptions) {
    EXPECT_TRUE(compile("a.b").matches("a\nb").empty());
    EXPECT_EQ(compile("a.b", RegularExpression::dotMatchesLineSeparators).matches("a\nb").size(),
              1u);
    EXPECT_EQ(compile("^x").matches("x\nx").size(), 1u);
    EXPECT_EQ(compile("^x$", RegularExpression::anchorsMatchLines).matches("x\nx").size(), 2u);
}

// The whole text is searched, and offsets are UTF-8 bytes even when characters outside the
// Basic Multilingual Plane (two UTF-16 units each) come first.
TEST(RegularExpressionTest, TextsWithEmojiAreSearchedToTheEndWithByteOffsets) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += kGrin;
    text += " size 123";
    auto re = compile("\\d+");
    EXPECT_EQ(re.matchedSubstrings(text), (V{"123"}));
    auto m = re.firstMatch(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->location, 50u * 4 + 6);
    EXPECT_EQ(m->length, 3u);

    auto grins = compile(kGrin + "+").matches("a" + kGrin + kGrin + "b" + kGrin);
    ASSERT_EQ(grins.size(), 2u);
    EXPECT_EQ(grins[0].location, 1u);
    EXPECT_EQ(grins[0].length, 8u);
    EXPECT_EQ(grins[1].location, 10u);
    EXPECT_EQ(grins[1].length, 4u);

    EXPECT_EQ(compile("\xC3\xA9.").matchedSubstrings("x\xC3\xA9" + kGrin + "y"),
              (V{"\xC3\xA9" + kGrin}));
}

TEST(RegularExpressionTest, GroupsGiveByteRangesAndNulloptForGroupsNotTaken) {
    auto re = compile("(\\w+)@(x)?(" + kGrin + ")");
    EXPECT_EQ(re.numberOfCaptureGroups(), 3u);
    std::string text = kGrin + " ab@" + kGrin;
    auto m = re.firstMatch(text);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->groups.size(), 4u);
    EXPECT_EQ(m->groups[0], std::make_pair(m->location, m->length));
    EXPECT_EQ(m->location, 5u);
    EXPECT_EQ(m->groups[1], std::make_pair(size_t{5}, size_t{2}));
    EXPECT_EQ(m->groups[2], std::nullopt);
    EXPECT_EQ(m->groups[3], std::make_pair(size_t{8}, size_t{4}));
    EXPECT_FALSE(re.firstMatch("no match here").has_value());
}

TEST(RegularExpressionTest, ReplacingMatchesUsesTheTemplate) {
    auto re = compile("(\\d+)");
    EXPECT_EQ(re.replacingMatches("a1b22" + kGrin + "333", "<$1>"), "a<1>b<22>" + kGrin + "<333>");
    EXPECT_EQ(re.replacingMatches("a1", "\\$0"), "a$0");
    EXPECT_EQ(re.replacingMatches("none", "x"), "none");
    EXPECT_EQ(re.replacingMatches("a1", "$7"), "a1");  // no such group
}

TEST(RegularExpressionTest, CopiesShareTheCompiledPattern) {
    auto original = RegularExpression::make("b+", RegularExpression::caseInsensitive);
    ASSERT_TRUE(original);
    RegularExpression copy = *original;
    original.reset();
    EXPECT_EQ(copy.pattern(), "b+");
    EXPECT_EQ(copy.options(), unsigned(RegularExpression::caseInsensitive));
    EXPECT_EQ(copy.matchedSubstrings("aBbA"), (V{"Bb"}));
}

}  // namespace
}  // namespace platform
