/*
 * Compiles a pattern once with ICU and then searches or rewrites UTF-8 texts with it. Compiling
 * leaves a shared, read-only state; each search clones the matcher from it, so position and text
 * belong to that one call. Searches run on a UTF-16 copy of the input and translate the unit
 * positions found back to byte offsets through a table built along with the copy. Replacement
 * needs no offsets, so it stays in UTF-16 and converts only the finished string.
 */
#include "Platform/Foundation/RegularExpression.h"

#include <unicode/uregex.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <tuple>

#include "Platform/Text/Text.h"

namespace platform {

namespace {

struct RegexClose {
    // unique_ptr calls this only for a non-null pointer, so a failed open or clone needs no check
    // here.
    void operator()(URegularExpression* re) const { uregex_close(re); }
};
using Regex = std::unique_ptr<URegularExpression, RegexClose>;

}  // namespace

struct RegularExpression::Impl {
    std::string pattern;
    unsigned options = 0;
    Regex compiled;  // never matched with itself: each call matches with a copy of its own
};

namespace {

// A matcher of its own for one call, set to the text (which must outlive it).
Regex matcherFor(const URegularExpression* compiled, const std::u16string* text) {
    UErrorCode status = U_ZERO_ERROR;
    Regex m(uregex_clone(compiled, &status));
    if (U_FAILURE(status) || !m) return nullptr;
    if (text) {
        // ICU keeps the pointer and copies nothing, so callers declare the text before the
        // matcher: locals are destroyed in reverse order and the matcher goes first.
        uregex_setText(m.get(), text->data(), static_cast<int32_t>(text->size()), &status);
        if (U_FAILURE(status)) return nullptr;
    }
    return m;
}

// The text in UTF-16 with the UTF-8 byte offset of every code unit (and of the end), so that
// matches found in UTF-16 map back to the caller's bytes.
struct Utf16Text {
    std::u16string units;
    std::vector<size_t> byteOffset;

    // For "aé😀" (1, 2 and 4 bytes) the units are a, é and a surrogate pair, and byteOffset is 0,
    // 1, 3, 3, 7.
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
            byteOffset.push_back(static_cast<size_t>(start));
            if (U16_LENGTH(c) == 1) {
                units.push_back(static_cast<char16_t>(c));
            } else {
                units.push_back(static_cast<char16_t>(U16_LEAD(c)));
                units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
                // Both halves of a pair get the character's first byte; without this second entry
                // all later units would map to wrong bytes.
                byteOffset.push_back(static_cast<size_t>(start));
            }
        }
        // A match that ends with the text needs this entry, and it keeps byteOffset non-empty for
        // the back() in toByte.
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

RegularExpression::Match currentMatch(URegularExpression* m, const Utf16Text& t) {
    RegularExpression::Match match;
    UErrorCode counted = U_ZERO_ERROR;
    // A failed count becomes 0, so the loop still runs once and groups[0] exists for the read
    // after it.
    const int32_t groups = std::max(0, uregex_groupCount(m, &counted));
    match.groups.reserve(static_cast<size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t start = uregex_start(m, g, &status), end = uregex_end(m, g, &status);
        // ICU reports -1 as the start of a group that took no part, as for (b) when "(a)|(b)"
        // matches "a".
        if (U_FAILURE(status) || start < 0) {
            match.groups.push_back(std::nullopt);
            continue;
        }
        size_t bs = t.toByte(start), be = t.toByte(end);
        // In "aé😀" a match over units 1 to 4 becomes bytes 1 to 7, stored as (1, 6).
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
    const std::u16string source = text::toUTF16(pattern);
    // ICU copies the pattern, so the local UTF-16 source may go when this returns.
    impl->compiled.reset(uregex_open(source.data(), static_cast<int32_t>(source.size()),
                                     icuFlags(options),
                                     &parseError, &status));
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
    Regex m = matcherFor(impl_->compiled.get(), nullptr);
    if (!m) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t groups = uregex_groupCount(m.get(), &status);
    if (U_FAILURE(status) || groups < 0) return 0;
    return static_cast<size_t>(groups);
}

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
    std::vector<Match> out;
    Utf16Text t(text);
    Regex m = matcherFor(impl_->compiled.get(), &t.units);
    if (!m) return out;
    UErrorCode status = U_ZERO_ERROR;
    // Each call goes on from the previous match, and ICU steps past an empty one, so the loop
    // ends. An error while matching ends it too, keeping the matches already found.
    while (uregex_findNext(m.get(), &status) && U_SUCCESS(status))
        out.push_back(currentMatch(m.get(), t));
    return out;
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
    Utf16Text t(text);
    Regex m = matcherFor(impl_->compiled.get(), &t.units);
    UErrorCode status = U_ZERO_ERROR;
    // The null test comes first, so a failed clone never reaches ICU.
    if (!m || !uregex_findNext(m.get(), &status) || U_FAILURE(status)) return std::nullopt;
    return currentMatch(m.get(), t);
}

std::vector<std::string> RegularExpression::matchedSubstrings(std::string_view text) const {
    std::vector<std::string> out;
    // The offsets are bytes of this same text, so the pieces are cut from the original, ill-formed
    // bytes included.
    for (auto& m : matches(text)) out.emplace_back(text.substr(m.location, m.length));
    return out;
}

std::string RegularExpression::replacingMatches(std::string_view text,
                                                std::string_view replacementTemplate) const {
    const std::u16string units = text::toUTF16(text);
    const std::u16string replacement = text::toUTF16(replacementTemplate);
    Regex m = matcherFor(impl_->compiled.get(), &units);
    if (!m) return std::string(text);
    // Measured first, then written into a buffer of that size.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = uregex_replaceAll(m.get(), replacement.data(),
                                             static_cast<int32_t>(replacement.size()), nullptr, 0, &status);
    // With no buffer, ICU returns the length needed and reports an overflow, which is the expected
    // outcome here. Other failures, such as an unknown group in the template, give the text back.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
    std::u16string result(static_cast<size_t>(std::max(needed, 0)), u'\0');
    // ICU functions do nothing when handed a failed status, so the overflow must be cleared before
    // the second call. That call starts again from the beginning of the text. The buffer has no
    // room for a terminator, which ICU reports as a warning, not a failure.
    status = U_ZERO_ERROR;
    uregex_replaceAll(m.get(), replacement.data(), static_cast<int32_t>(replacement.size()),
                      result.data(),
                      static_cast<int32_t>(result.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    return text::fromUTF16(result);
}

}  // namespace platform
