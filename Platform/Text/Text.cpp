/*
 * Works on UTF-8 text by user-visible characters (grapheme clusters), normal forms and letter
 * case, with ICU doing the parts that need Unicode data. Case and normalization calls turn the
 * text into UTF-16, run ICU through measuredCall and convert back; most first take a shortcut for
 * pure ASCII. Calls that count or cut characters all rest on clusterBoundaries, which gives byte
 * offsets into the caller's text. The shared state is one break iterator per thread, the two
 * normalizers and the user's locale, each set up on first use. When ICU fails, case mapping and
 * normalization return the text as it came.
 */
#include "Platform/Text/Text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace platform::text {
namespace {

// Length of the sequence at p: the whole character when valid (returns true), else the
// maximal ill-formed subpart (at least one byte).
bool scanUTF8(const unsigned char* p, size_t n, size_t& length) {
    unsigned char c = p[0];
    length = 1;
    if (c < 0x80) return true;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, and 80 to BF are trail bytes with no lead, so
    // both fall to the last branch with length 1.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return false;
    }
    // length grows only with accepted bytes. E2 82 AC ends at 3 and is valid; E2 82 41 stops at
    // the 41 with length 2, so the caller skips the broken pair and reads 41 afresh.
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n) return false;
        unsigned char b = p[i];
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return false;
        length = i + 1;
    }
    return true;
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A UTF-16 result of one of ICU's string calls, written into a buffer of the size it asks for.
template <class Call>
std::optional<std::u16string> measuredCall(int32_t guess, Call call) {
    std::u16string out(static_cast<size_t>(std::max(guess, 1)), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = call(out.data(), static_cast<int32_t>(out.size()), &status);
    // needed is then the full length, so the second try fits. The status has to be cleared first,
    // as ICU functions return at once when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(needed), u'\0');
        status = U_ZERO_ERROR;
        needed = call(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    // A result that exactly fills the buffer gives only a warning about the missing terminator,
    // which does not count as failure.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(needed));
    return out;
}

std::optional<std::u16string> folded(std::string_view s) {
    std::u16string u = toUTF16(s);
    // Folding can lengthen text ("ß" becomes "ss"); the 8 spare units spare a second call when it
    // grows by little.
    return measuredCall(static_cast<int32_t>(u.size()) + 8, [&](UChar* d, int32_t n, UErrorCode* e) {
        return u_strFoldCase(d, n, u.data(), static_cast<int32_t>(u.size()), U_FOLD_CASE_DEFAULT, e);
    });
}

// Lets unique_ptr close the iterator when its thread ends.
struct BreakIteratorClose {
    void operator()(UBreakIterator* bi) const { ubrk_close(bi); }
};

// Break iterators are costly to make and not thread-safe: one per thread. ICU sets up its
// shared rule data lazily with atomics a race detector cannot see, so the first uses are
// ordered by a lock of ours.
UBreakIterator* characterIterator() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> it = [] {
        static std::mutex creation;  // guards ICU's creation of break iterators
        std::lock_guard<std::mutex> lock(creation);
        UErrorCode status = U_ZERO_ERROR;
        // "" is the root locale.
        std::unique_ptr<UBreakIterator, BreakIteratorClose> bi(
            ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        // A failed opening leaves this thread with null for good; clusterBoundaries handles that.
        if (U_FAILURE(status)) bi.reset();
        return bi;
    }();
    return it.get();
}

// Byte offsets of the cluster boundaries, 0 and s.size() included.
std::vector<size_t> clusterBoundaries(std::string_view s) {
    // The list ascends and has one entry more than there are clusters, which callers rely on for
    // size() - 1. "e" with a combining acute (3 bytes) followed by "a" gives 0, 3, 4; empty text
    // gives 0 alone, so no clusters.
    std::vector<size_t> out{0};
    if (s.empty()) return out;
    UBreakIterator* bi = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut =
        bi ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status) : nullptr;
    if (!ut || U_FAILURE(status)) {
        if (ut) utext_close(ut);
        // No ICU data: fall back to one cluster per byte so callers stay in bounds.
        for (size_t i = 1; i <= s.size(); ++i) out.push_back(i);
        return out;
    }
    ubrk_setUText(bi, ut, &status);
    // For a UText over UTF-8 the iterator reports byte positions, not UTF-16 indexes, so they can
    // be used on s directly.
    for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi))
        out.push_back(static_cast<size_t>(b));
    // Leave no pointer into the caller's text behind.
    static const UChar empty[1] = {0};
    // An error left from above would make the next call do nothing, and the iterator would keep
    // referring to the text closed below.
    status = U_ZERO_ERROR;
    ubrk_setText(bi, empty, 0, &status);
    utext_close(ut);
    // Should the iteration stop early, the rest becomes one cluster and the last boundary is still
    // the end.
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

// Fetched once, so that ICU's lazy loading happens before any other thread's use.
const UNormalizer2* normalizer(bool composed) {
    // ICU owns these instances, so they are not closed.
    static const UNormalizer2* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFCInstance(&status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    static const UNormalizer2* const nfd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFDInstance(&status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return composed ? nfc : nfd;
}

std::string normalize(std::string_view s, bool composed) {
    if (isASCII(s)) return std::string(s);  // every normal form of ASCII is itself
    const UNormalizer2* n = normalizer(composed);
    if (!n) return std::string(s);
    // Ill-formed bytes turn into U+FFFD here, so text that is not ASCII may come back with
    // replacements as well as normalized.
    std::u16string u = toUTF16(s);
    const auto result = measuredCall(static_cast<int32_t>(u.size()) + 8,
                                      [&](UChar* d, int32_t capacity, UErrorCode* e) {
                                          return unorm2_normalize(n, u.data(),
                                                                  static_cast<int32_t>(u.size()),
                                                                  d, capacity, e);
                                      });
    return result ? fromUTF16(*result) : std::string(s);
}

// The character that ends at `end` (c < 0 when the bytes there are not one), and moves `end` to
// its start. ICU's own macro for this is a call into its library.
void previousCodePoint(const uint8_t* p, int32_t& end, UChar32& c) {
    c = -1;
    // Steps back over trail bytes to the lead byte, at most the length of one character. For E2 82
    // AC with end at 3 it reaches E2 and decodes up to 3, so U+20AC is returned.
    for (int32_t start = end - 1; start >= 0 && start >= end - U8_MAX_LENGTH; --start) {
        if (!U8_IS_TRAIL(p[start])) {
            int32_t next = start;
            UChar32 decoded;
            U8_NEXT(p, next, end, decoded);
            // The decoded character must end exactly at end: in 41 80, decoding from 41 stops
            // after one byte, so the stray 80 is not taken for part of "A".
            if (decoded >= 0 && next == end) {
                c = decoded;
                end = start;
            }
            return;
        }
    }
}

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters by category, so the test of separators below would miss them.
    // U+00A0 is a space separator and counts as whitespace.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return c == 0x20;
    int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0, n = bytes.size();
    while (i < n) {
        size_t len;
        if (!scanUTF8(p + i, n - i, len)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> decodeUTF8Strict(std::string_view bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    // Text ends at the first NUL, as a C string does; without one, find gives npos and substr
    // keeps everything.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string out;
    out.reserve(bytes.size());
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0, n = bytes.size();
    while (i < n) {
        // Runs of ASCII go in one piece: most text read from stores is nothing else.
        const size_t run = i;
        while (i < n && p[i] < 0x80) ++i;
        out.append(bytes.data() + run, i - run);
        if (i == n) break;
        size_t len;
        if (scanUTF8(p + i, n - i, len))
            out.append(bytes.data() + i, len);
        else
            out += "\xEF\xBF\xBD";
        // Even an ill-formed sequence has a length of at least 1, so the loop moves on, with one
        // U+FFFD for each such sequence.
        i += len;
    }
    return out;
}

std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
    std::vector<size_t> b = clusterBoundaries(utf8);
    std::vector<std::string_view> out;
    out.reserve(b.size() - 1);
    // The pieces are views into the caller's text and last only as long as its storage.
    for (size_t i = 0; i + 1 < b.size(); ++i) out.push_back(utf8.substr(b[i], b[i + 1] - b[i]));
    return out;
}

size_t characterCount(std::string_view utf8) {
    return clusterBoundaries(utf8).size() - 1;
}

std::optional<size_t> firstCharacterOffset(std::string_view text, std::string_view sub) {
    if (sub.empty()) return std::nullopt;
    // Compares bytes as they are, with no normalization, and a match may begin inside a cluster:
    // "e" is found in "e" with a combining accent. lastCharacterOffset is stricter in both
    // respects.
    size_t pos = text.find(sub);
    if (pos == std::string_view::npos) return std::nullopt;
    std::vector<size_t> b = clusterBoundaries(text);
    // Index of the cluster holding the first byte of the match.
    auto it = std::upper_bound(b.begin(), b.end(), pos);
    // upper_bound finds the first boundary after pos, and the cluster before it holds the match.
    // With boundaries 0, 3, 4 and pos 3 it points to index 2, so the answer is 1.
    return static_cast<size_t>(it - b.begin()) - 1;
}

std::optional<size_t> lastCharacterOffset(std::string_view text, std::string_view sub) {
    // Both sides are decomposed, so a precomposed "é" matches one written as "e" with a combining
    // accent.
    std::string needle = normalizeNFD(sub);
    if (needle.empty()) return std::nullopt;
    // The decomposed text, cluster by cluster, with the decomposed offset of every cluster
    // start, so that a match maps back to a character offset.
    std::vector<size_t> b = clusterBoundaries(text);
    std::string hay;
    std::vector<size_t> starts;
    starts.reserve(b.size());
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        starts.push_back(hay.size());
        hay += normalizeNFD(text.substr(b[i], b[i + 1] - b[i]));
    }
    // The end counts as a boundary too, so that a match reaching it passes the check below.
    starts.push_back(hay.size());
    // Also keeps the subtraction below from wrapping.
    if (needle.size() > hay.size()) return std::nullopt;
    size_t pos = hay.size() - needle.size();
    while (true) {
        pos = hay.rfind(needle, pos);
        if (pos == std::string::npos) return std::nullopt;
        auto first = std::lower_bound(starts.begin(), starts.end(), pos);
        // A match counts only if it starts and ends on cluster boundaries. In "éaé" the starts are
        // 0, 3, 4, 7: "é" matches from 4 to 7 and gives 2, while "e" would end at 5 and is
        // refused.
        if (first != starts.end() && *first == pos &&
            std::binary_search(starts.begin(), starts.end(), pos + needle.size()))
            return static_cast<size_t>(first - starts.begin());
        // Going below 0 would wrap to npos, and rfind would begin again from the end without ever
        // stopping.
        if (pos == 0) return std::nullopt;
        --pos;
    }
}

std::string substringByCharacters(std::string_view text, size_t from, size_t to) {
    std::vector<size_t> b = clusterBoundaries(text);
    size_t count = b.size() - 1;
    // Positions past the end are clamped, and to is exclusive: "abc" from 1 to 9 gives "bc".
    from = std::min(from, count);
    to = std::min(to, count);
    if (from >= to) return {};
    return std::string(text.substr(b[from], b[to] - b[from]));
}

std::string normalizeNFC(std::string_view s) {
    return normalize(s, true);
}
std::string normalizeNFD(std::string_view s) {
    return normalize(s, false);
}

std::optional<char32_t> codePointAt(std::string_view s, size_t offset) {
    if (offset >= s.size()) return std::nullopt;
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
    // An offset in the middle of a character lands on a trail byte, which does not decode, so the
    // result is nullopt.
    if (c < 0) return std::nullopt;
    return static_cast<char32_t>(c);
}

bool isLetterOrDigit(char32_t c) {
    // Setting bit 0x20 moves A to Z onto a to z: "Q", 0x51, becomes 0x71. The neighbours "@" and
    // "[" become 0x60 and 0x7B, just outside the range.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return u_isalnum(static_cast<UChar32>(c)) != 0;
}

bool extendsCharacter(char32_t c) {
    if (c < 0x80) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

namespace {

// ASCII maps to itself but for its letters, in every case operation of the root locale.
std::string mappedCase(std::string_view s, bool upper) {
    if (isASCII(s)) {
        std::string out(s);
        const char from = upper ? 'a' : 'A';
        const char to = upper ? 'A' : 'a';
        for (char& c : out)
            if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
        return out;
    }
    std::u16string u = toUTF16(s);
    const auto length = static_cast<int32_t>(u.size());
    // The empty locale keeps the result the same for every user. Mapping can change the length:
    // "ß" becomes "SS".
    const auto result = measuredCall(length + 8, [&](UChar* d, int32_t n, UErrorCode* e) {
        return upper ? u_strToUpper(d, n, u.data(), length, "", e)
                     : u_strToLower(d, n, u.data(), length, "", e);
    });
    return result ? fromUTF16(*result) : std::string(s);
}

}  // namespace

std::string lowercased(std::string_view s) { return mappedCase(s, false); }

std::string uppercased(std::string_view s) { return mappedCase(s, true); }

std::string lowercasedInUserLocale(std::string_view s) {
    // Read once: ICU sets its default up lazily, unseen by a race detector.
    static const std::string userLocale = uloc_getDefault();
    // There is no ASCII shortcut here because the locale can change ASCII letters as well: in
    // Turkish, "I" becomes a dotless "ı".
    std::u16string u = toUTF16(normalizeNFC(s));
    const auto length = static_cast<int32_t>(u.size());
    const char* locale = userLocale.c_str();
    const auto result = measuredCall(length + 8, [&](UChar* d, int32_t n, UErrorCode* e) {
        return u_strToLower(d, n, u.data(), length, locale, e);
    });
    return result ? fromUTF16(*result) : std::string(s);
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) {
        // Compares in lower case, which decides where signs between the two alphabets go: "_"
        // (0x5F) comes before "A", folded to 0x61.
        int r = foldedCase(a).compare(foldedCase(b));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    std::u16string ua = toUTF16(a), ub = toUTF16(b);
    UErrorCode status = U_ZERO_ERROR;
    // Without the code point order option ICU compares UTF-16 units, so characters above U+FFFF,
    // stored as surrogates, sort before U+E000 to U+FFFF.
    int r = u_strCaseCompare(ua.data(), static_cast<int32_t>(ua.size()), ub.data(),
                             static_cast<int32_t>(ub.size()), U_FOLD_CASE_DEFAULT, &status);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string foldedCase(std::string_view s) {
    if (isASCII(s)) {
        // ASCII folds to its lower case alone.
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Folding does not normalize: a composed and a decomposed "é" stay different.
    const auto result = folded(s);
    return result ? fromUTF16(*result) : std::string(s);
}

bool caseInsensitiveContains(std::string_view s, std::string_view sub) {
    if (sub.empty()) return false;
    if (isASCII(s) && isASCII(sub)) return foldedCase(s).find(foldedCase(sub)) != std::string::npos;
    // Folding both sides in full lets lengths differ: "STRASSE" is found in "Straße", as both
    // contain "strasse".
    const auto hay = folded(s), needle = folded(sub);
    if (!hay || !needle || needle->empty()) return false;
    return u_strFindFirst(hay->data(), static_cast<int32_t>(hay->size()), needle->data(),
                          static_cast<int32_t>(needle->size())) != nullptr;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern would match at start each time without moving it, and the loop would not
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(from, start);
        if (pos == std::string_view::npos) break;
        out.append(s.substr(start, pos - start));
        out.append(to);
        // Continues after the match, so inserted text is not searched again: replacing "aa" by "a"
        // in "aaa" gives "aa".
        start = pos + from.size();
    }
    out.append(s.substr(start));
    return out;
}

bool contains(std::string_view s, std::string_view sub) {
    // find reports an empty sub at 0, so it is excluded first; hasPrefix and hasSuffix do accept
    // an empty argument.
    return !sub.empty() && s.find(sub) != std::string_view::npos;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
    // The length test comes first because the subtraction would wrap for a shorter s. hasPrefix
    // needs none, as its substr shortens itself.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
    if (separator.empty()) return {std::string(s)};
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) break;
        out.emplace_back(s.substr(start, pos - start));
        start = pos + separator.size();
    }
    // The rest is added even when empty, so there is one piece more than separators: "a,,b" gives
    // "a", "" and "b", and empty text gives one empty piece.
    out.emplace_back(s.substr(start));
    return out;
}

std::string trimmingWhitespace(std::string_view s) {
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        // An ill-formed byte is not whitespace and ends the trimming, here and at the other end.
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stops at begin, so text of whitespace alone gives an empty string.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        previousCodePoint(p, prev, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// The conversions are ICU's macros alone: they need none of its library.
std::u16string toUTF16(std::string_view s) {
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    std::u16string out;
    // Enough for any input: a UTF-8 sequence never gives more UTF-16 units than it has bytes, four
    // bytes giving two.
    out.reserve(s.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (U16_LENGTH(c) == 1) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Characters above U+FFFF take a surrogate pair: U+1F600 becomes D83D DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    const int32_t length = static_cast<int32_t>(s.size());
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(s.data(), i, length, c);
        // Must come before the append below, which checks nothing and would write a lone surrogate
        // as three ill-formed bytes.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;  // unpaired
        uint8_t bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, c);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace platform::text
