/*
 * Tests the MD5 functions, the 32-bit word and byte helpers in md5steps, and the string functions
 * that work on whole characters. The two digest functions are checked against published values and
 * then against each other; they differ in letter case, so one side is raised to upper case before
 * comparing. The string tests count a CR LF pair, or a letter with its combining accent, as one
 * character, so the expected offsets differ from byte offsets.
 */
#include "Tessaly/Extension/StringExtension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tessaly {
namespace {

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(MD5Test, KnownDigestsIncludingBlockBoundaries) {
    struct Case {
        std::string text;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        // 55 bytes: the longest one-block message; 56: the shortest two-block one; 64: a full
        // block of data plus a padding block.
        {std::string(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65"},
        {std::string(56, 'a'), "3B0C8AC703F828B04C6C197006D17218"},
        {std::string(64, 'a'), "014842D480B571495A4A0363793F7367"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        // Two-byte characters are digested as their UTF-8 bytes.
        {"h\u00e9llo w\u00f6rld", "ED0C22CC110EDE12327851863C078138"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MD5(c.text), c.digest);
        EXPECT_EQ(upper(StringExtension::md5(c.text)), c.digest);
    }
    // Checked without upper(), which would hide a change in the letter case of this function's
    // result.
    EXPECT_EQ(StringExtension::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Test, AgreesWithPlatformDigestForVariedTexts) {
    // Code points of one to four UTF-8 bytes, and a CR LF, cycled.
    const std::vector<std::string> pieces = {"a", "\u00e9", "\u20ac", "\U0001F600",
                                             "Z", "\r\n",   "7",      "\u0301"};
    std::string mixed;
    // Lengths 0 to 200 pass the points where padding needs another block (55 to 56, 119 to 120,
    // 183 to 184) as well as the full blocks at 64, 128 and 192.
    for (int n = 0; n <= 200; ++n) {
        // One printable character repeated n times, from '!' at n = 0 up to 'z' at n = 89, then
        // round again.
        const std::string ascii(static_cast<size_t>(n), static_cast<char>('!' + n % 90));
        EXPECT_EQ(MD5(ascii), upper(StringExtension::md5(ascii))) << "ascii length " << n;
        // Compared before the next piece is added, so round n digests n pieces and round 0 the
        // empty text. Eight pieces make 16 bytes.
        EXPECT_EQ(MD5(mixed), upper(StringExtension::md5(mixed))) << "mixed " << n;
        mixed += pieces[static_cast<size_t>(n) % pieces.size()];
    }
    const std::string lower = StringExtension::md5(mixed);
    EXPECT_EQ(lower.size(), 32u);
    EXPECT_TRUE(std::all_of(lower.begin(), lower.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
}

TEST(MD5StepsTest, WordHelpersWrapAndShiftAsThirtyTwoBitPatterns) {
    using namespace md5steps;
    // Wraps as two's complement; a plain signed addition would overflow, which is undefined in
    // C++.
    EXPECT_EQ(safe_add(INT32_MAX, 1), INT32_MIN);
    EXPECT_EQ(safe_add(-1, -1), -2);
    // Zeros come in from the left, not copies of the sign bit: of 32 set bits, the top 4 remain.
    EXPECT_EQ(zeroFillRightShift(-1, 28), 0xF);
    EXPECT_EQ(zeroFillRightShift(-1, 0), -1);
    // Counts of 32 and more must give 0, although C++ leaves such a shift of a 32-bit value
    // undefined. A negative count shifts left: 1 by -4 is 16.
    EXPECT_EQ(zeroFillRightShift(-1, 32), 0);
    EXPECT_EQ(zeroFillRightShift(-1, 40), 0);
    EXPECT_EQ(zeroFillRightShift(1, -4), 16);
    // The top bit leaves on the left and returns as bit 0: 2 + 1 = 3.
    EXPECT_EQ(bit_rol(static_cast<Word>(0x80000001u), 1), 3);
    EXPECT_EQ(bit_rol(0x12345678, 0), 0x12345678);
    EXPECT_EQ(bit_rol(0x12345678, 8), 0x34567812);
    // An absent value becomes 0 unless a fallback is given; a present value wins over the
    // fallback.
    EXPECT_EQ(unwrap(std::nullopt), 0);
    EXPECT_EQ(unwrap(std::nullopt, 9), 9);
    EXPECT_EQ(unwrap(5, 9), 5);
}

TEST(MD5StepsTest, WordMapsAndByteTexts) {
    using namespace md5steps;
    // The length is the highest key plus one, not the number of entries: keys 0 and 3 give 4. An
    // empty map counts as 1, yet dictionary2array turns it into an empty array.
    EXPECT_EQ(length(WordMap{}), 1);
    EXPECT_EQ(length(WordMap{{0, 1}, {3, 2}}), 4);
    EXPECT_EQ(dictionary2array(WordMap{{0, 1}, {1, 2}, {2, 3}}), (std::vector<Word>{1, 2, 3}));
    // The missing key 1 is filled with 0, so later words keep their positions.
    EXPECT_EQ(dictionary2array(WordMap{{0, 1}, {2, 3}}), (std::vector<Word>{1, 0, 3}));
    EXPECT_TRUE(dictionary2array(WordMap{}).empty());

    // Little-endian packing and back.
    const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0xFF};
    // The first byte becomes the lowest of its word. The fifth byte starts a second word whose
    // other three bytes are zero.
    EXPECT_EQ(rstr2binl(bytes), (std::vector<Word>{0x04030201, 0xFF}));
    EXPECT_EQ(binl2rstr({0x04030201}), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(rstr2hex({0x00, 0xAB, 0x7F}), "00AB7F");
    EXPECT_EQ(str2rstr_utf8("\u00e9"), (Bytes{0xC3, 0xA9}));
    // Each byte becomes the code point of the same value, so 0xE9 reads as one character and is
    // not decoded as UTF-8.
    EXPECT_EQ(rstr2tr({0x41, 0xE9, 0xFF}), "A\u00e9\u00ff");
}

TEST(StringExtensionTest, AsciiValuesKeepOnlySingleAsciiCodePoints) {
    using V = std::vector<std::uint8_t>;
    EXPECT_EQ(StringExtension::asciiValues(""), V{});
    EXPECT_EQ(StringExtension::asciiValues("ab"), (V{'a', 'b'}));
    EXPECT_EQ(StringExtension::asciiValues("\r\n"), V{10});
    // Only CR LF in that order is one character, giving a single 10; LF CR stays two values.
    EXPECT_EQ(StringExtension::asciiValues("a\r\nb\n\rc"), (V{'a', 10, 'b', '\n', '\r', 'c'}));
    // Precomposed and combined accents are skipped whole, including the base letter.
    EXPECT_EQ(StringExtension::asciiValues("caf\u00e9 e\u0301x"), (V{'c', 'a', 'f', ' ', 'x'}));
    EXPECT_EQ(StringExtension::asciiValues("\U0001F600!"), V{'!'});
}

// Returns the first match, or the last when backwards, and -1 when there is none or the searched
// text is empty. In the emoji case "b" is at 2, although six bytes precede it.
TEST(StringExtensionTest, PositionOfCountsCharacters) {
    struct Case {
        std::string text;
        std::string sub;
        bool backwards;
        Int expected;
    };
    const std::vector<Case> cases = {
        {"abcb", "b", false, 1},
        {"abcb", "b", true, 3},
        {"abcb", "a", false, 0},
        {"abcb", "abcb", true, 0},
        {"abcb", "x", false, -1},
        {"abcb", "x", true, -1},
        {"abcb", "", false, -1},
        {"abcb", "", true, -1},
        {"", "a", false, -1},
        // Offsets are characters, not bytes.
        {"\u00e9\U0001F600b", "b", false, 2},
        {"\r\nb", "b", true, 1},
        // Backwards compares canonically equivalent forms, forwards does not.
        {"caf\u00e9", "e\u0301", true, 3},
        {"caf\u00e9", "e\u0301", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.sub + (c.backwards ? " backwards" : ""));
        EXPECT_EQ(StringExtension::positionOf(c.text, c.sub, c.backwards), c.expected);
    }
    EXPECT_EQ(StringExtension::positionOf("abcb", "c"), 2);
}

// The range is half-open and counts characters, so an upper bound equal to the length is valid and
// equal bounds give an empty text. A negative, reversed or too large bound yields the text
// "error", which a caller cannot tell from a real substring spelled that way.
TEST(StringExtensionTest, SubscriptTakesCharacterRangesAndReportsBadOnes) {
    struct Case {
        std::string text;
        Int lower;
        Int upper;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abcdef", 0, 3, "abc"},
        {"abcdef", 0, 6, "abcdef"},
        {"abcdef", 6, 6, ""},
        {"abcdef", 2, 2, ""},
        {"abcdef", 2, 7, "error"},
        {"abcdef", 7, 7, "error"},
        {"abcdef", -1, 2, "error"},
        {"abcdef", 0, -1, "error"},
        {"abcdef", 4, 2, "error"},
        {"abcdef", INT64_MIN, INT64_MAX, "error"},
        {"", 0, 0, ""},
        {"", 0, 1, "error"},
        // A combined accent and a CR LF are one character each.
        {"e\u0301\r\nx", 0, 1, "e\u0301"},
        {"e\u0301\r\nx", 1, 3, "\r\nx"},
        {"\U0001F600\U0001F601", 1, 2, "\U0001F601"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " [" + std::to_string(c.lower) + ", " + std::to_string(c.upper) +
                     ")");
        EXPECT_EQ(StringExtension::subscript(c.text, c.lower, c.upper), c.expected);
    }
}

}  // namespace
}  // namespace tessaly
