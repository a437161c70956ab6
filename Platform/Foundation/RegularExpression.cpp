#include "Platform/Foundation/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <mutex>
#include <tuple>

namespace platform {

struct RegularExpression::Impl {
    std::string pattern;
    unsigned options = 0;
    std::unique_ptr<icu::RegexPattern> compiled;  // immutable once made; matchers are per call
};

namespace {

// The text in UTF-16 with the UTF-8 byte offset of every code unit (and of the end), so that
// matches found in UTF-16 map back to the caller's bytes.
struct Utf16Text {
    icu::UnicodeString units;
    std::vector<size_t> byteOffset;

    explicit Utf16Text(std::string_view s) {
        auto p = reinterpret_cast<const uint8_t*>(s.data());
        int32_t length = static_cast<int32_t>(s.size());
        byteOffset.reserve(s.size() + 1);
        int32_t i = 0;
        while (i < length) {
            int32_t start = i;
            UChar32 c;
            U8_NEXT(p, i, length, c);
            if (c < 0) c = 0xFFFD;
            units.append(c);
            byteOffset.push_back(static_cast<size_t>(start));
            if (U16_LENGTH(c) == 2) byteOffset.push_back(static_cast<size_t>(start));
        }
        byteOffset.push_back(s.size());
    }

    size_t toByte(int32_t unit) const {
        if (unit < 0) return 0;
        size_t u = static_cast<size_t>(unit);
        return u < byteOffset.size() ? byteOffset[u] : byteOffset.back();
    }
};

uint32_t icuFlags(unsigned options) {
    uint32_t flags = 0;
    if (options & RegularExpression::caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & RegularExpression::dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options & RegularExpression::anchorsMatchLines) flags |= UREGEX_MULTILINE;
    return flags;
}

RegularExpression::Match currentMatch(icu::RegexMatcher& m, const Utf16Text& t) {
    RegularExpression::Match match;
    const int32_t groups = m.groupCount();
    match.groups.reserve(static_cast<size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t start = m.start(g, status), end = m.end(g, status);
        if (U_FAILURE(status) || start < 0) {
            match.groups.push_back(std::nullopt);
            continue;
        }
        size_t bs = t.toByte(start), be = t.toByte(end);
        match.groups.push_back(std::make_pair(bs, be - bs));
    }
    if (match.groups[0]) std::tie(match.location, match.length) = *match.groups[0];
    return match;
}

}  // namespace

std::optional<RegularExpression> RegularExpression::make(std::string_view pattern,
                                                         unsigned options) {
    if (pattern.empty()) return std::nullopt;
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    impl->options = options;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    impl->compiled.reset(icu::RegexPattern::compile(source, icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !impl->compiled) return std::nullopt;
    return RegularExpression(std::move(impl));
}

const std::string& RegularExpression::pattern() const {
    return impl_->pattern;
}
unsigned RegularExpression::options() const {
    return impl_->options;
}

size_t RegularExpression::numberOfCaptureGroups() const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(status));
    if (U_FAILURE(status) || !m) return 0;
    return static_cast<size_t>(m->groupCount());
}

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
    std::vector<Match> out;
    Utf16Text t(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(t.units, status));
    if (U_FAILURE(status) || !m) return out;
    while (m->find(status) && U_SUCCESS(status)) out.push_back(currentMatch(*m, t));
    return out;
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
    Utf16Text t(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(t.units, status));
    if (U_FAILURE(status) || !m || !m->find(status) || U_FAILURE(status)) return std::nullopt;
    return currentMatch(*m, t);
}

std::vector<std::string> RegularExpression::matchedSubstrings(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& m : matches(text)) out.emplace_back(text.substr(m.location, m.length));
    return out;
}

std::string RegularExpression::replacingMatches(std::string_view text,
                                                std::string_view replacementTemplate) const {
    icu::UnicodeString units = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(icu::StringPiece(
        replacementTemplate.data(), static_cast<int32_t>(replacementTemplate.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(units, status));
    if (U_FAILURE(status) || !m) return std::string(text);
    icu::UnicodeString result = m->replaceAll(replacement, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace platform
