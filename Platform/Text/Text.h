#pragma once
// Text helpers over UTF-8 std::string: validation and decoding, user-perceived characters
// (extended grapheme clusters, ICU), search, normalisation and case mapping.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

bool isValidUTF8(std::string_view bytes);
// nullopt when the bytes are not valid UTF-8 (embedded NULs are valid).
std::optional<std::string> decodeUTF8Strict(std::string_view bytes);
// Ill-formed sequences become U+FFFD (one per maximal ill-formed subpart); stops at the
// first NUL byte.
std::string decodeUTF8Lossy(std::string_view bytes);

// UAX #29 extended grapheme clusters; the views point into the input.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);
size_t characterCount(std::string_view utf8);

// Offsets below are in grapheme clusters ("characters"); nullopt when not found or sub is
// empty.
// Literal search, code unit by code unit. A match that starts inside a cluster counts as that
// cluster's offset.
std::optional<size_t> firstCharacterOffset(std::string_view text, std::string_view sub);
// Search from the end under canonical equivalence ("e\u0301" matches "\u00e9"), no locale; a
// match covers whole clusters.
std::optional<size_t> lastCharacterOffset(std::string_view text, std::string_view sub);
// Clusters [from, to); bounds beyond the end are clamped, from > to gives "".
std::string substringByCharacters(std::string_view text, size_t from, size_t to);

std::string normalizeNFC(std::string_view s);
std::string normalizeNFD(std::string_view s);
// The code point that starts at byte `offset`; nullopt at the end or inside ill-formed bytes.
std::optional<char32_t> codePointAt(std::string_view s, size_t offset);
// Unicode letters and decimal digits (ICU u_isalnum).
bool isLetterOrDigit(char32_t c);
// A code point that belongs to the character before it (Grapheme_Extend: combining marks).
bool extendsCharacter(char32_t c);
// ICU full case mapping in the root locale ("ß" uppercases to "SS").
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// The lower case of the NFC form in the user's locale (the process's default, from its
// environment): in Turkish "I" lowers to "ı"; for names compared as the user reads them.
std::string lowercasedInUserLocale(std::string_view s);
// Full case folding: <0, 0 or >0.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
// The full case folding of s: two texts compare equal above exactly when their foldings are
// equal, so a set of folded texts answers many comparisons at once.
std::string foldedCase(std::string_view s);
bool caseInsensitiveContains(std::string_view s, std::string_view sub);

// Byte-exact; an empty `from` returns s unchanged.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// An empty sub is never contained, as with the platform's text search.
bool contains(std::string_view s, std::string_view sub);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Keeps empty pieces; an empty separator gives {s}.
std::vector<std::string> split(std::string_view s, std::string_view separator);
// Removes Unicode white space and line breaks at both ends.
std::string trimmingWhitespace(std::string_view s);

// Ill-formed input becomes U+FFFD.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

}  // namespace platform::text
