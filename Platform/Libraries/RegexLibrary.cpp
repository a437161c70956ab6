// The regular-expression calls, resolved from ICU's i18n library at the first one: most runs
// match no pattern, and that library's start-up relocations were a sixth of the host's start.
#include <unicode/uregex.h>
#include <unicode/uvernum.h>

#include "Platform/System/SharedLibrary.h"

namespace {
// The version macro is a string literal and joins the name at compile time: with ICU 74 headers it
// gives "libicui18n.so.74".
constinit platform::SharedLibrary regexLibrary("libicui18n.so." U_ICU_VERSION_SHORT);
}  // namespace

// ICU's headers by default rename functions with a version suffix (uregex_open becomes
// uregex_open_74). The extra macro level expands the name before PLATFORM_FORWARD receives it, so
// the suffixed symbol is the one passed on.
#define REGEX_FORWARD(name, ...) PLATFORM_FORWARD(regexLibrary, name, __VA_ARGS__)

// ICU calls return at once if *status already holds a failure, so it must start as U_ZERO_ERROR.
URegularExpression* uregex_open(const UChar* pattern, int32_t length, uint32_t flags,
                                UParseError* parseError, UErrorCode* status) {
    REGEX_FORWARD(uregex_open, pattern, length, flags, parseError, status);
}
// Shares the compiled pattern but has its own match state, and needs its own uregex_close.
URegularExpression* uregex_clone(const URegularExpression* regex, UErrorCode* status) {
    REGEX_FORWARD(uregex_clone, regex, status);
}
void uregex_close(URegularExpression* regex) {
    REGEX_FORWARD(uregex_close, regex);
}
// The text is not copied: it must stay alive and unchanged while matches are read.
void uregex_setText(URegularExpression* regex, const UChar* text, int32_t length,
                    UErrorCode* status) {
    REGEX_FORWARD(uregex_setText, regex, text, length, status);
}
UBool uregex_findNext(URegularExpression* regex, UErrorCode* status) {
    REGEX_FORWARD(uregex_findNext, regex, status);
}
int32_t uregex_groupCount(URegularExpression* regex, UErrorCode* status) {
    REGEX_FORWARD(uregex_groupCount, regex, status);
}
// Offsets count UTF-16 units; group 0 is the whole match, and a group that took no part gives -1.
int32_t uregex_start(URegularExpression* regex, int32_t group, UErrorCode* status) {
    REGEX_FORWARD(uregex_start, regex, group, status);
}
int32_t uregex_end(URegularExpression* regex, int32_t group, UErrorCode* status) {
    REGEX_FORWARD(uregex_end, regex, group, status);
}
int32_t uregex_replaceAll(URegularExpression* regex, const UChar* replacement, int32_t length,
                          UChar* destination, int32_t capacity, UErrorCode* status) {
    REGEX_FORWARD(uregex_replaceAll, regex, replacement, length, destination, capacity, status);
}

#undef REGEX_FORWARD
