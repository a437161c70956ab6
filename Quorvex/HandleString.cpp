/*
 * Turns a request key into a path that a file operation may use. A key goes through handleString,
 * which strips the file URL prefix and decodes percent escapes, and requestPath then tests the
 * decoded text, so an escaped dot or slash meets the same checks as a plain one. A key without the
 * prefix skips decoding and the UTF-8 check but not the path checks.
 */
#include "Quorvex/HandleString.h"

#include <string_view>

namespace quorvex {

namespace {

constexpr std::string_view kFileScheme = "file://";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end is refused: with size 3, a lead byte at index 1 needing 2
        // more gives 3 >= 3.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string handleString(const std::string& url) {
    if (url.compare(0, kFileScheme.size(), kFileScheme) != 0) return url;
    std::string_view rest(url);
    rest.remove_prefix(kFileScheme.size());
    std::string out;
    out.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return {};
        int hi = hexValue(rest[i + 1]);
        int lo = hexValue(rest[i + 2]);
        if (hi < 0 || lo < 0) return {};
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is never decoded again, so "%2541" ends as
        // "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!isUtf8(out)) return {};
    return out;
}

std::optional<std::string> requestPath(const std::string& key) {
    std::string path = handleString(key);
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (path.find('\0') != std::string::npos) return std::nullopt;
    size_t start = 1;
    // Using <= lets a trailing slash yield one last empty part, which passes, as does "//".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..") return std::nullopt;
        start = end + 1;
    }
    return path;
}

}  // namespace quorvex
