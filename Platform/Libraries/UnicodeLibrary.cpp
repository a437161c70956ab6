// The Unicode calls (case mapping, normalisation, character breaks and properties), resolved
// from ICU's common library at the first one: names that are all ASCII never need it, and the
// library with the C++ runtime it brings was most of the host's start-up.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/uvernum.h>

#include "Platform/System/SharedLibrary.h"

namespace {
// Built from the headers' ICU version, because the symbol names carry the same number and exist
// only in that release of the library.
constinit platform::SharedLibrary unicodeLibrary("libicuuc.so." U_ICU_VERSION_SHORT);
}  // namespace

// Being a macro argument, the name has ICU's renaming applied here, before PLATFORM_FORWARD sees
// it.
#define UNICODE_FORWARD(name, ...) PLATFORM_FORWARD(unicodeLibrary, name, __VA_ARGS__)

UBreakIterator* ubrk_open(UBreakIteratorType type, const char* locale, const UChar* text,
                          int32_t textLength, UErrorCode* status) {
    UNICODE_FORWARD(ubrk_open, type, locale, text, textLength, status);
}
void ubrk_close(UBreakIterator* bi) {
    UNICODE_FORWARD(ubrk_close, bi);
}
// The iterator keeps a pointer to the text, which must outlive its use.
void ubrk_setText(UBreakIterator* bi, const UChar* text, int32_t textLength, UErrorCode* status) {
    UNICODE_FORWARD(ubrk_setText, bi, text, textLength, status);
}
// Positions then come in the text's own units. Over UTF-8 from utext_openUTF8, "éa" with a
// two-byte é has boundaries at 0, 2 and 3.
void ubrk_setUText(UBreakIterator* bi, UText* text, UErrorCode* status) {
    UNICODE_FORWARD(ubrk_setUText, bi, text, status);
}
// Gives UBRK_DONE (-1) once the end has been passed.
int32_t ubrk_next(UBreakIterator* bi) {
    UNICODE_FORWARD(ubrk_next, bi);
}
// With a null ut a new UText is allocated; either way the bytes of s are referenced, not copied.
UText* utext_openUTF8(UText* ut, const char* s, int64_t length, UErrorCode* status) {
    UNICODE_FORWARD(utext_openUTF8, ut, s, length, status);
}
// Returns null if the UText was allocated by the library, and the caller's own struct otherwise.
UText* utext_close(UText* ut) {
    UNICODE_FORWARD(utext_close, ut);
}
// A shared instance owned by ICU: it must not be closed.
const UNormalizer2* unorm2_getNFCInstance(UErrorCode* status) {
    UNICODE_FORWARD(unorm2_getNFCInstance, status);
}
const UNormalizer2* unorm2_getNFDInstance(UErrorCode* status) {
    UNICODE_FORWARD(unorm2_getNFDInstance, status);
}
// Returns the full length even when it does not fit. A precomposed é in NFD takes 2 units, so a
// capacity of 1 returns 2 with U_BUFFER_OVERFLOW_ERROR, and the caller can retry.
int32_t unorm2_normalize(const UNormalizer2* norm2, const UChar* src, int32_t length,
                         UChar* dest, int32_t capacity, UErrorCode* status) {
    UNICODE_FORWARD(unorm2_normalize, norm2, src, length, dest, capacity, status);
}
int8_t u_charType(UChar32 c) {
    UNICODE_FORWARD(u_charType, c);
}
UBool u_isalnum(UChar32 c) {
    UNICODE_FORWARD(u_isalnum, c);
}
UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
    UNICODE_FORWARD(u_hasBinaryProperty, c, which);
}
const char* uloc_getDefault() {
    UNICODE_FORWARD(uloc_getDefault);
}
int32_t u_strToLower(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                     const char* locale, UErrorCode* status) {
    UNICODE_FORWARD(u_strToLower, dest, destCapacity, src, srcLength, locale, status);
}
// The result can be longer than the source: "ß" becomes "SS". A null locale means the default one,
// an empty string the root locale.
int32_t u_strToUpper(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                     const char* locale, UErrorCode* status) {
    UNICODE_FORWARD(u_strToUpper, dest, destCapacity, src, srcLength, locale, status);
}
// Takes no locale, so results do not vary with the user's settings; options only choose how the
// Turkic i is folded.
int32_t u_strFoldCase(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                      uint32_t options, UErrorCode* status) {
    UNICODE_FORWARD(u_strFoldCase, dest, destCapacity, src, srcLength, options, status);
}
// Compares by case folding without normalizing to one form, so callers who want that do it first.
int32_t u_strCaseCompare(const UChar* s1, int32_t length1, const UChar* s2, int32_t length2,
                         uint32_t options, UErrorCode* status) {
    UNICODE_FORWARD(u_strCaseCompare, s1, length1, s2, length2, options, status);
}
// Returns a pointer into s, or null when there is no match.
UChar* u_strFindFirst(const UChar* s, int32_t length, const UChar* substring, int32_t subLength) {
    UNICODE_FORWARD(u_strFindFirst, s, length, substring, subLength);
}

#undef UNICODE_FORWARD
