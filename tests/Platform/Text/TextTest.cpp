#include "Platform/Text/Text.h"

#include "Platform/System/BlockPool.h"
#include "Platform/System/CompactString.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::text {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Text at and around the in-place limit of both sizes keeps its exact bytes through copies,
// moves and reassignment, including from a view of its own bytes.
template <class S>
void checkCompactString() {
    for (size_t n : {0, 1, 6, 7, 8, 14, 15, 16, 17, 300}) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += static_cast<char>(i % 3 ? 'a' + i % 26 : '\0');
        SCOPED_TRACE(n);
        S s(text);
        EXPECT_EQ(s.size(), n);
        EXPECT_EQ(s.empty(), n == 0);
        EXPECT_EQ(std::string_view(s), text);
        EXPECT_TRUE(s == text);
        S copy = s;
        S moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(moved.str(), text);
        moved = moved.view().substr(n / 2);  // from its own bytes
        EXPECT_EQ(moved.str(), text.substr(n / 2));
        moved = s;
        EXPECT_TRUE(moved == s);
        EXPECT_FALSE(moved == text + "x");
        moved = "";
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ("<" + s + ">", "<" + text + ">");
    }
}

TEST(TextTest, CompactStringsKeepTheirBytesAtEverySize) {
    checkCompactString<platform::CompactString<8>>();
    checkCompactString<platform::CompactString<16>>();
    EXPECT_EQ(sizeof(platform::CompactString<8>), 8u);
    EXPECT_EQ(sizeof(platform::CompactString<16>), 16u);
}

// A shared long text is one block for all its copies, which outlive one another; a short one
// stays in place. Assigning over a copy, from itself or from its own bytes, keeps the others.
// Blocks the pool takes and larger ones alike.
TEST(TextTest, SharedCompactStringsShareOneBlockAmongTheirCopies) {
    using S = platform::CompactString<16>;
    for (const std::string& text : {std::string("short"), std::string(15, 'x'), std::string(16, 'y'),
                                    std::string(300, 'z') + "end",
                                    std::string(platform::BlockPool::kMaxObject, 'w')}) {
        SCOPED_TRACE(text.size());
        const bool inPlace = text.size() <= S::inlineCapacity;
        auto first = std::make_unique<S>(S::shared(text));
        S copy = *first;
        S assigned;
        assigned = copy;
        EXPECT_EQ(copy.data() == first->data(), !inPlace);
        EXPECT_EQ(assigned.data() == first->data(), !inPlace);
        assigned = assigned;
        first.reset();
        EXPECT_EQ(copy.str(), text);
        EXPECT_EQ(assigned.str(), text);
        S moved = std::move(assigned);
        EXPECT_TRUE(assigned.empty());
        EXPECT_EQ(moved, text);
        moved = moved.view().substr(1);  // from the shared bytes
        EXPECT_EQ(moved.str(), text.substr(1));
        EXPECT_EQ(copy.str(), text);
        moved = copy;
        copy = "other";
        EXPECT_EQ(moved.str(), text);
    }
}

TEST(TextTest, StrictUTF8AcceptsWellFormedAndRefusesEveryIllFormedKind) {
    const std::string valid[] = {
        "",
        "plain ascii",
        "nul\0inside"s,
        "\xC3\xA9",          // U+00E9
        "\xE2\x82\xAC",      // U+20AC
        "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
        "\xEE\x80\x80",      // U+E000, just above them
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xF4\x8F\xBF\xBF",  // U+10FFFF
    };
    for (const auto& s : valid) {
        EXPECT_TRUE(isValidUTF8(s)) << s;
        EXPECT_EQ(decodeUTF8Strict(s), s);
    }
    const std::pair<const char*, std::string> invalid[] = {
        {"overlong NUL", "\xC0\x80"},
        {"overlong two-byte", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x9F\xBF"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"byte FF", "a\xFF"},
        {"lone continuation", "\x80"},
        {"truncated three-byte", "\xE2\x82"},
        {"truncated four-byte at end", "ok\xF0\x9F\x98"},
        {"lead followed by ASCII", "\xC3("},
    };
    for (const auto& [what, s] : invalid) {
        EXPECT_FALSE(isValidUTF8(s)) << what;
        EXPECT_EQ(decodeUTF8Strict(s), std::nullopt) << what;
    }
}

TEST(TextTest, LossyUTF8ReplacesEachMaximalIllFormedPartAndStopsAtNul) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x80"
         "b",
         "a" + kReplacement + "b"},
        {"\xE2\x82", kReplacement},  // truncated: one replacement
        {"\xE2\x82x", kReplacement + "x"},
        {"\xF0\x9F\x98", kReplacement},
        {"\xC0\x80", repeat(kReplacement, 2)},      // C0 is never a lead byte
        {"\xED\xA0\x80", repeat(kReplacement, 3)},  // surrogate: each byte on its own
        {"\xF4\x90\x80\x80", repeat(kReplacement, 4)},
        {"ab\0cd"s, "ab"},
        {"\xE2\x82\0tail"s, kReplacement},
        {"\0"s, ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decodeUTF8Lossy(in), out) << in;
}

TEST(TextTest, GraphemeClustersFollowExtendedClusterRules) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb", 3},
        {"\n\r", 2},
        {"e\xCC\x81", 1},  // e + combining acute
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // ZWJ
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},  // FR DE
        {"\xE1\x84\x80\xE1\x85\xA1", 1},                                          // Hangul jamo L V
    };
    for (const auto& [s, n] : cases) {
        EXPECT_EQ(characterCount(s), n) << s;
        auto clusters = graphemeClusters(s);
        ASSERT_EQ(clusters.size(), n) << s;
        std::string joined;
        for (auto c : clusters) {
            EXPECT_GE(c.data(), s.data());  // views into the input
            joined += c;
        }
        EXPECT_EQ(joined, s);
    }
    // Ill-formed bytes still give clusters that cover the input.
    std::string bad =
        "a\xFF\xFE"
        "b";
    std::string joined;
    for (auto c : graphemeClusters(bad)) joined += c;
    EXPECT_EQ(joined, bad);
}

TEST(TextTest, ForwardSearchIsLiteralAndCountsCharacters) {
    EXPECT_EQ(firstCharacterOffset("abcb", "b"), 1u);
    EXPECT_EQ(firstCharacterOffset("abcb", "abcb"), 0u);
    EXPECT_EQ(firstCharacterOffset("abcb", "x"), std::nullopt);
    EXPECT_EQ(firstCharacterOffset("abcb", ""), std::nullopt);
    EXPECT_EQ(firstCharacterOffset("", "a"), std::nullopt);
    // Offsets count clusters, not bytes: each emoji and the CR LF pair is one character.
    EXPECT_EQ(firstCharacterOffset("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                                   "b",
                                   "b"),
              2u);
    EXPECT_EQ(firstCharacterOffset("a\r\nb", "b"), 2u);
    // Literal: the decomposed form does not match the precomposed one.
    EXPECT_EQ(firstCharacterOffset("caf\xC3\xA9", "cafe\xCC\x81"), std::nullopt);
    EXPECT_EQ(firstCharacterOffset("cafe\xCC\x81", "caf\xC3\xA9"), std::nullopt);
    // A match starting inside a cluster is reported at that cluster.
    EXPECT_EQ(firstCharacterOffset("xe\xCC\x81y", "\xCC\x81"), 1u);
}

TEST(TextTest, BackwardSearchFindsTheLastCanonicallyEquivalentOccurrence) {
    EXPECT_EQ(lastCharacterOffset("abcb", "b"), 3u);
    EXPECT_EQ(lastCharacterOffset("abcb", "x"), std::nullopt);
    EXPECT_EQ(lastCharacterOffset("abcb", ""), std::nullopt);
    EXPECT_EQ(lastCharacterOffset("", "b"), std::nullopt);
    EXPECT_EQ(lastCharacterOffset("abcb", "abcbx"), std::nullopt);
    // Precomposed text, decomposed needle and the reverse.
    EXPECT_EQ(lastCharacterOffset("\xC3\xA9t\xC3\xA9", "e\xCC\x81"), 2u);
    EXPECT_EQ(lastCharacterOffset("cafe\xCC\x81 caf\xC3\xA9!", "caf\xC3\xA9"), 5u);
    EXPECT_EQ(lastCharacterOffset("cafe\xCC\x81", "caf\xC3\xA9"), 0u);
    // Canonical reordering of marks: dot below + acute equals acute + dot below.
    EXPECT_EQ(lastCharacterOffset("xe\xCC\xA3\xCC\x81", "e\xCC\x81\xCC\xA3"), 1u);
    // A match never covers part of a character.
    EXPECT_EQ(lastCharacterOffset("e\xCC\x81", "e"), std::nullopt);
    EXPECT_EQ(lastCharacterOffset("ae\xCC\x81"
                                  "e",
                                  "e"),
              2u);
    EXPECT_EQ(lastCharacterOffset("\xF0\x9F\x98\x80"
                                  "b\xF0\x9F\x98\x80"
                                  "b",
                                  "b"),
              3u);
}

TEST(TextTest, SubstringByCharacters) {
    EXPECT_EQ(substringByCharacters("abcdef", 0, 3), "abc");
    EXPECT_EQ(substringByCharacters("abcdef", 6, 6), "");
    EXPECT_EQ(substringByCharacters("abcdef", 2, 7), "cdef");  // clamped
    EXPECT_EQ(substringByCharacters("abcdef", 4, 2), "");
    EXPECT_EQ(substringByCharacters("e\xCC\x81x\r\ny", 0, 1), "e\xCC\x81");
    EXPECT_EQ(substringByCharacters("e\xCC\x81x\r\ny", 1, 3), "x\r\n");
}

TEST(TextTest, NormalisationAndCaseMapping) {
    EXPECT_EQ(normalizeNFC("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(normalizeNFD("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(normalizeNFC(""), "");
    // Full mappings, not one character to one character.
    EXPECT_EQ(uppercased("stra\xC3\x9F"
                         "e"),
              "STRASSE");
    EXPECT_EQ(uppercased("\xEF\xAC\x81"), "FI");  // fi ligature
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(lowercased("ABC \xF0\x9F\x98\x80"), "abc \xF0\x9F\x98\x80");

    EXPECT_EQ(caseInsensitiveCompare("Stra\xC3\x9F"
                                     "e",
                                     "STRASSE"),
              0);
    EXPECT_LT(caseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_GT(caseInsensitiveCompare("b", "A"), 0);
    EXPECT_TRUE(caseInsensitiveContains("Library/Caches", "CACHES"));
    EXPECT_FALSE(caseInsensitiveContains("Library/Caches", "Logs"));
    EXPECT_FALSE(caseInsensitiveContains("abc", ""));
    // Folded order, not byte order: "z" sorts after "_", "Z" before it.
    EXPECT_GT(caseInsensitiveCompare("Z", "_"), 0);
    EXPECT_TRUE(caseInsensitiveContains("STRASSE", "\xC3\x9F"));  // ß folds to "ss"

    const std::pair<char32_t, bool> letterOrDigit[] = {
        {U'a', true},  {U'Z', true},  {U'5', true},      {U'@', false},     {U'[', false},
        {U'`', false}, {U'{', false}, {U'_', false},     {U'\u00E9', true}, {U'\u0661', true},
        {U'\u00B2', false}};  // superscript two is a digit but not a decimal one
    for (auto [c, expected] : letterOrDigit)
        EXPECT_EQ(isLetterOrDigit(c), expected) << static_cast<uint32_t>(c);
    EXPECT_FALSE(extendsCharacter(U'a'));
    EXPECT_TRUE(extendsCharacter(U'\u0301'));
}

TEST(TextTest, ReplaceContainsPrefixSuffix) {
    EXPECT_EQ(replaceAll("file://~/A file://~/B", "file://~/", "file:///Users/u/"),
              "file:///Users/u/A file:///Users/u/B");
    EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(replaceAll("abc", "abc", ""), "");
    EXPECT_EQ(replaceAll("a%20b%20", "%20", " "), "a b ");

    EXPECT_TRUE(contains("hello", "ell"));
    EXPECT_FALSE(contains("hello", "Ell"));
    EXPECT_FALSE(contains("hello", ""));
    EXPECT_TRUE(hasPrefix("/Users/alice/x", "/Users/alice/"));
    EXPECT_FALSE(hasPrefix("/Users/al", "/Users/alice/"));
    EXPECT_TRUE(hasSuffix("Feature.plist", ".plist"));
    EXPECT_FALSE(hasSuffix("plist", ".plist"));
    EXPECT_TRUE(hasPrefix("x", ""));
}

TEST(TextTest, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a\n\nb\n", "\n"), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("", "\n"), (V{""}));
    EXPECT_EQ(split("abc", "\n"), (V{"abc"}));
    EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
    EXPECT_EQ(split("abc", ""), (V{"abc"}));
}

TEST(TextTest, TrimmingRemovesUnicodeWhitespaceAndLineBreaksAtBothEnds) {
    EXPECT_EQ(trimmingWhitespace(" \t\n a  b \xC2\xA0\xE3\x80\x80\r\n"), "a  b");
    EXPECT_EQ(trimmingWhitespace("\xE2\x80\xA8x\xC2\x85"), "x");  // U+2028, U+0085
    EXPECT_EQ(trimmingWhitespace("   "), "");
    EXPECT_EQ(trimmingWhitespace(""), "");
    EXPECT_EQ(trimmingWhitespace("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trimmingWhitespace(" \xFF "), "\xFF");  // ill-formed bytes are not space
    EXPECT_EQ(trimmingWhitespace("x\xE3\x80"), "x\xE3\x80");  // a cut ideographic space
    EXPECT_EQ(trimmingWhitespace(" \x80"), "\x80");
}

TEST(TextTest, UTF16ConversionRoundTripsAndReplacesIllFormedInput) {
    std::string s = "a\xF0\x9F\x98\x80\xC3\xA9";
    std::u16string u = toUTF16(s);
    EXPECT_EQ(u, u"a\U0001F600\u00E9");
    EXPECT_EQ(u.size(), 4u);
    EXPECT_EQ(fromUTF16(u), s);
    EXPECT_EQ(toUTF16("a\xFF"), u"a\uFFFD");
    EXPECT_EQ(fromUTF16(std::u16string(1, char16_t(0xD800))), kReplacement);
}

}  // namespace
}  // namespace platform::text
