#include "Quorvex/HandleString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorvex::handleString;
using quorvex::requestPath;

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct KeyCase {
    const char* name;
    std::string key;
    std::string path;
};

class HandleStringCases : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HandleStringCases, TurnsKeyIntoPath) {
    EXPECT_EQ(handleString(GetParam().key), GetParam().path);
}

// The UTF-8 cases are refused for different reasons: C3 alone is cut short, C0 AF is an overlong
// form of "/", and ED A0 80 encodes a surrogate.
INSTANTIATE_TEST_SUITE_P(
    Keys, HandleStringCases,
    ::testing::Values(
        KeyCase{"PlainPath", "/Users/alice/a b.txt", "/Users/alice/a b.txt"},
        KeyCase{"UrlWithEscapedBlank", "file:///Users/alice/a%20b.txt", "/Users/alice/a b.txt"},
        // An escaped slash becomes a separator: the path gains a component.
        KeyCase{"UrlWithEscapedSlash", "file:///Users/alice/a%2Fb", "/Users/alice/a/b"},
        KeyCase{"UrlWithUtf8", "file:///Users/alice/caf%C3%A9", "/Users/alice/caf\xC3\xA9"},
        KeyCase{"UrlLowerCaseHex", "file:///x%2fy", "/x/y"},
        KeyCase{"UrlBadHex", "file:///Users/alice/a%zzb", ""},
        KeyCase{"UrlTruncatedEscape", "file:///Users/alice/a%2", ""},
        KeyCase{"UrlTrailingPercent", "file:///Users/alice/a%", ""},
        KeyCase{"UrlNotUtf8", "file:///Users/alice/%C3", ""},
        KeyCase{"UrlOverlongUtf8", "file:///%C0%AF", ""},
        KeyCase{"UrlSurrogate", "file:///%ED%A0%80", ""},
        // Keys that are not file URLs are never decoded, wherever "file://" or escapes appear.
        KeyCase{"PlainPathWithEscape", "/Users/alice/100%20done", "/Users/alice/100%20done"},
        KeyCase{"PlainPathWithBadEscape", "/Users/alice/50%", "/Users/alice/50%"},
        KeyCase{"SchemeInTheMiddle", "/tmp/file:///etc/passwd", "/tmp/file:///etc/passwd"},
        KeyCase{"OnlyTheLeadingSchemeGoes", "file:///a/file://b", "/a/file://b"},
        KeyCase{"UpperCaseSchemeIsLiteral", "FILE:///etc", "FILE:///etc"},
        KeyCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// Dots are refused only as whole components, so "..hidden", ".x" and "a..b" pass.
TEST(RequestPath, AcceptsAbsolutePathsAndDecodedUrls) {
    EXPECT_EQ(requestPath("/Users/alice/a"), "/Users/alice/a");
    EXPECT_EQ(requestPath("file:///Users/alice/a%20b"), "/Users/alice/a b");
    EXPECT_EQ(requestPath("/Users/alice/..hidden/.x"), "/Users/alice/..hidden/.x");
    EXPECT_EQ(requestPath("/Users/alice/a..b"), "/Users/alice/a..b");
}

TEST(RequestPath, RefusesWhatCouldNameAnotherItem) {
    // The checks apply to the decoded path, which is how "%2E%2E" and "%00" are caught. The raw
    // NUL key is built with its length, 16, because a plain literal would end at the NUL and pass
    // as "/Users/alice/a".
    const std::string refused[] = {
        "",                               // undecodable or empty
        "Users/alice/a",                  // relative
        "file://Users/alice/a",           // relative once decoded
        "/Users/alice/../../etc/passwd",  // climbs out
        "/Users/alice/..",
        "/Users/alice/./a",
        "/.",
        "file:///Users/alice/%2E%2E/bob",  // ".." smuggled through an escape
        "file:///Users/alice/a%00b",       // NUL smuggled through an escape
        std::string("/Users/alice/a\0b", 16),
        "file:///Users/alice/%zz",
    };
    for (const auto& key : refused) EXPECT_EQ(requestPath(key), std::nullopt) << key;
}

}  // namespace
