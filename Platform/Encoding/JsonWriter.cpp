/*
 * Streams JSON text into a fixed buffer that drains to a file descriptor or is appended to a
 * string. The value writers call element() first, then emit their own bytes; begin() and end()
 * keep a stack with one entry per open container. Strings and keys are scanned for bytes that need
 * escaping, and malformed UTF-8 is replaced, not refused. Output reaches its target only at a
 * flush, so a caller that reads the result must call finish() first or let the writer be
 * destroyed.
 */
#include "Platform/Encoding/JsonWriter.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform {

JsonWriter::JsonWriter(int fd, bool pretty) : fd_(fd), pretty_(pretty) {}

// The string is borrowed and must outlive the writer, whose destructor still appends to it.
JsonWriter::JsonWriter(std::string* out, bool pretty) : text_(out), pretty_(pretty) {}

JsonWriter::~JsonWriter() {
    finish();
}

// The closing newline is written once; a later call, such as the destructor's after an explicit
// finish(), only flushes.
void JsonWriter::finish() {
    if (!finished_) {
        finished_ = true;
        put('\n');
    }
    flush();
}

void JsonWriter::flush() {
    const char* p = buffer_;
    size_t left = used_;
    // Emptied before the write: bytes that a failed write leaves over are dropped, and the buffer
    // is free again for put().
    used_ = 0;
    if (text_) {
        text_->append(p, left);
        return;
    }
    // A short write continues with the rest. Once failed_ is set, later flushes write nothing to
    // the descriptor.
    while (left > 0 && !failed_) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Text longer than the buffer goes out in pieces, with a flush whenever the buffer is full.
void JsonWriter::put(std::string_view s) {
    while (!s.empty()) {
        if (used_ == sizeof buffer_) flush();
        size_t n = std::min(s.size(), sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, s.data(), n);
        used_ += n;
        s.remove_prefix(n);
    }
}

void JsonWriter::newLine(size_t depth) {
    put('\n');
    for (size_t i = 0; i < 2 * depth; ++i) put(' ');
}

void JsonWriter::begin(char bracket) {
    element();
    put(bracket);
    // Zero marks a container without elements, which end() closes on the same line even in pretty
    // output.
    open_.push_back(0);
}

// Needs an open container, and does not check that the bracket matches the one begin() wrote.
void JsonWriter::end(char bracket) {
    const bool empty = open_.back() == 0;
    open_.pop_back();
    // The entry is already popped, so the bracket is indented at the depth of the container's
    // parent.
    if (pretty_ && !empty) newLine(open_.size());
    put(bracket);
}

namespace {

// The number of bytes at the front of text that go out as they are: no control, quote,
// backslash or byte above ASCII.
size_t plainPrefix(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time: a signed compare below 0x20 also catches every byte from 0x80.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    auto specials = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        // Bit k of the mask stands for byte at + k, so counting trailing zeros gives the first
        // special byte.
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmplt_epi8(v, space),
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    };
    // Shorter texts take the byte loop, as the closing load needs 16 bytes before the text's end.
    if (n >= 16) {
        for (; i + 16 <= n; i += 16)
            if (const unsigned mask = specials(i)) return i + __builtin_ctz(mask);
        // With n = 20, i is 16 and the last load starts at byte 4; shifting by 12 drops bytes 4 to
        // 15, leaving byte 16 at bit 0.
        if (i == n) return n;
        // The last bytes through a load that ends at the text's end, over bytes already seen.
        const unsigned mask = specials(n - 16) >> (i - (n - 16));
        return mask ? i + __builtin_ctz(mask) : n;
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

}  // namespace

void JsonWriter::key(std::string_view name) {
    element();
    if (name.size() <= 64 && plainPrefix(name) == name.size()) {
        keyText(name);
        return;
    }
    escaped(name);
    if (pretty_)
        put(": ");
    else
        put(':');
    afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
    element();
    escaped(text);
}

void JsonWriter::wholeNumber(std::int64_t n) {
    element();
    // The longest Int64, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char* p = room(24);
    advance(std::to_chars(p, p + 24, n).ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t n) {
    element();
    char* p = room(24);
    advance(std::to_chars(p, p + 24, n).ptr);
}

void JsonWriter::boolean(bool b) {
    element();
    put(b ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
    element();
    put("null");
}


// The shortest digits that read back as d, laid out as nlohmann lays them out: plain decimals
// with at least one digit after the point while the exponent lies in (-4, 15], otherwise
// "d.ddde+XX".
void JsonWriter::number(double d) {
    // JSON has no infinity or NaN. This comes before element() because null() calls it itself.
    if (!std::isfinite(d)) {
        null();
        return;
    }
    element();
    // Reads the sign bit, not d < 0, so negative zero keeps its sign and comes out as "-0.0".
    if (std::signbit(d)) {
        put('-');
        d = -d;
    }
    if (d == 0) {
        put("0.0");
        return;
    }
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
    const size_t e = s.find('e');
    char digitText[24];  // at most 17 significant digits
    size_t count = 0;
    digitText[count++] = s[0];
    // 1.25e+02 has its "e" at 4, so the two digits after the point are copied, giving "125"; 5e-07
    // has no point and its "e" at 1.
    if (e > 1) {
        std::memcpy(digitText + count, s.data() + 2, e - 2);
        count += e - 2;
    }
    const std::string_view digits(digitText, count);
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is skipped.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    if (s[e + 1] == '-') exponent = -std::abs(exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the decimal point's place after the first n digits
    // The digits 125 with n = 3 give "125.0", with n = 2 "12.5", and a lone 1 with n = -3 gives
    // "0.0001". 1e+15 has n = 16 and keeps its exponent.
    if (k <= n && n <= 15) {
        put(digits);
        for (int i = k; i < n; ++i) put('0');
        put(".0");
    } else if (0 < n && n <= 15) {
        put(digits.substr(0, static_cast<size_t>(n)));
        put('.');
        put(digits.substr(static_cast<size_t>(n)));
    } else if (-4 < n && n <= 0) {
        put("0.");
        for (int i = n; i < 0; ++i) put('0');
        put(digits);
    } else {
        put(digits[0]);
        if (k > 1) {
            put('.');
            put(digits.substr(1));
        }
        put('e');
        const int x = n - 1;
        put(x < 0 ? '-' : '+');
        char xd[8];
        auto xr = std::to_chars(xd, xd + sizeof xd, std::abs(x));
        // The exponent has at least two digits, as in "1e-05".
        if (xr.ptr - xd < 2) put('0');
        put(std::string_view(xd, static_cast<size_t>(xr.ptr - xd)));
    }
}

// Length of the multi-byte sequence at the front of s, which must not be empty. On failure it
// returns 0 and sets *bad to the number of bytes to skip as one error: E2 82 41 gives 2, so the
// "A" survives. An ASCII first byte fails too.
size_t utf8Sequence(std::string_view s, size_t* bad) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
        // code points above U+10FFFF (F4).
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= s.size()) {
            *bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            *bad = i;
            return 0;
        }
    }
    return length;
}


void JsonWriter::escaped(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    // Most texts (names, URLs) need no escape: one scan, one copy.
    if (text.size() <= 4096 && plainPrefix(text) == text.size()) {
        // Quotes and text are written in one contiguous piece, hence the two extra bytes.
        char* p = room(text.size() + 2);
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        advance(p);
        return;
    }
    put('"');
    size_t plain = 0;  // bytes at the front of `text` that go out as they are
    // Afterwards text starts at the byte that stopped the scan, so the caller removes just that
    // byte or bad sequence.
    auto putPlain = [&] {
        put(text.substr(0, plain));
        text.remove_prefix(plain);
        plain = 0;
    };
    while (plain < text.size()) {
        plain += plainPrefix(text.substr(plain));
        if (plain >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c >= 0x80) {
            size_t bad = 0;
            if (size_t n = utf8Sequence(text.substr(plain), &bad)) {
                plain += n;
                continue;
            }
            putPlain();
            // U+FFFD in UTF-8, once for each malformed run.
            put("\xEF\xBF\xBD");
            text.remove_prefix(bad);
            continue;
        }
        putPlain();
        text.remove_prefix(1);
        switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                put(std::string_view(u, sizeof u));
            }
        }
    }
    putPlain();
    put('"');
}

}  // namespace platform
