/*
 * Computes MD5 digests in two ways and cuts, searches and filters text by user-perceived
 * characters. The hand-built digest runs as a chain: text to bytes, bytes to little-endian words,
 * words through the 64 steps of each block, then back to bytes and upper-case digits.
 * StringExtension::md5 leaves the work to the platform and gives lower-case digits, so the two
 * results for one text differ in letter case and must not be compared as they are. No function
 * here keeps state between calls.
 */
#include "Tessaly/Extension/StringExtension.h"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Digest.h"
#include "Platform/Text/Text.h"

namespace tessaly {

std::string MD5(const std::string& text) {
    return md5steps::hex_md5(text);
}

namespace md5steps {
namespace {

using UWord = std::uint32_t;

// Additions and shifts go through this unsigned view and back through s: signed overflow is
// undefined, and a right shift of a negative word would drag its sign bit along.
UWord u(Word w) {
    return static_cast<UWord>(w);
}
Word s(UWord w) {
    return static_cast<Word>(w);
}

// Sine-derived constants of the 64 steps.
constexpr std::array<UWord, 64> kT = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts, four per round.
constexpr std::array<std::array<Word, 4>, 4> kShift = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

// Message word of step j within its block.
int messageIndex(int j) {
    // j counts through all 64 steps, not within a round; whole multiples of 16 vanish in the
    // modulo. Step 17 reads word (5 * 17 + 1) % 16 = 6.
    switch (j / 16) {
        case 0:
            return j;
        case 1:
            return (5 * j + 1) % 16;
        case 2:
            return (3 * j + 5) % 16;
        default:
            return (7 * j) % 16;
    }
}

}  // namespace

std::string hex_md5(const std::string& text) {
    return rstr2hex(rstr_md5(str2rstr_utf8(text)));
}

Bytes str2rstr_utf8(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes rstr_md5(const Bytes& bytes) {
    // The bit length is taken from the byte count, because the word list alone no longer tells how
    // many bytes of its last word are real.
    return binl2rstr(binl_md5(rstr2binl(bytes), static_cast<Int>(bytes.size()) * 8));
}

std::vector<Word> rstr2binl(const Bytes& bytes) {
    // Rounded up to whole words and zero-filled: 5 bytes take 2 words, and the unused bytes stay
    // 0, which the padding in binl_md5 relies on.
    std::vector<Word> words((bytes.size() + 3) / 4, 0);
    // Byte i lands in word i / 4, lowest byte first: "abc" (61 62 63) becomes the single word
    // 0x00636261.
    for (size_t i = 0; i < bytes.size(); ++i)
        words[i / 4] = s(u(words[i / 4]) | static_cast<UWord>(bytes[i]) << (8 * (i % 4)));
    return words;
}

// The words live in one array, as many as the highest index written (zeros past the input, as
// a missing index reads), rounded up to whole blocks for the reads of the last one.
std::vector<Word> binl_md5(const std::vector<Word>& input, Int bitLength) {
    // For "abc" the bit length is 24, so the end marker goes into word 0, the length into word 14,
    // and one block of 16 words is enough.
    const Int padIndex = bitLength / 32;
    // Marker and 64-bit length must both fit behind the message. 55 bytes (440 bits) still give
    // index 14; 56 bytes (448 bits) give 30, which adds a second block.
    const Int lengthIndex = ((bitLength + 64) / 512) * 16 + 14;
    const UWord high = static_cast<UWord>(static_cast<std::uint64_t>(bitLength) >> 32);
    const Int end = std::max({static_cast<Int>(input.size()), padIndex + 1,
                              lengthIndex + (high != 0 ? 2 : 1)});
    std::vector<Word> x(static_cast<size_t>((end + 15) / 16 * 16), 0);
    std::copy(input.begin(), input.end(), x.begin());

    // Sets a single 1 bit right behind the message. It is OR-ed in, so the bits past the message
    // have to be 0 already. "abc" gives 0x80636261, and empty text gives 0x80 in word 0.
    x[static_cast<size_t>(padIndex)] =
        s(u(x[static_cast<size_t>(padIndex)]) | (UWord{0x80} << (bitLength % 32)));
    x[static_cast<size_t>(lengthIndex)] = s(static_cast<UWord>(bitLength));
    // The high half of the 64-bit length; zero for any text under 512 MiB.
    if (high != 0) x[static_cast<size_t>(lengthIndex + 1)] = s(high);

    // The standard MD5 starting state, written as signed words; 1732584193 is 0x67452301.
    Word a = 1732584193;
    Word b = -271733879;
    Word c = -1732584194;
    Word d = 271733878;

    for (Int i = 0; i < end; i += 16) {
        const Word* block = x.data() + i;
        // The state before the block is kept because it is added back after the 64 steps; the sum
        // is what the next block starts from.
        const Word olda = a, oldb = b, oldc = c, oldd = d;
        for (int j = 0; j < 64; ++j) {
            const Word m = block[messageIndex(j)];
            const Word sh = kShift[j / 16][j % 4];
            const Word t = s(kT[j]);
            Word next;
            switch (j / 16) {
                case 0:
                    next = md5_ff(a, b, c, d, m, sh, t);
                    break;
                case 1:
                    next = md5_gg(a, b, c, d, m, sh, t);
                    break;
                case 2:
                    next = md5_hh(a, b, c, d, m, sh, t);
                    break;
                default:
                    next = md5_ii(a, b, c, d, m, sh, t);
                    break;
            }
            // The next step works on (d, next, b, c) in the places of (a, b, c, d).
            a = d;
            // The order matters: each line reads a variable before the next one overwrites it.
            // Assigning b first would carry next into c and d as well.
            d = c;
            c = b;
            b = next;
        }
        a = safe_add(a, olda);
        b = safe_add(b, oldb);
        c = safe_add(c, oldc);
        d = safe_add(d, oldd);
    }
    return {a, b, c, d};
}

Bytes binl2rstr(const std::vector<Word>& words) {
    Bytes out;
    out.reserve(words.size() * 4);
    for (Word w : words) {
        // The mirror of rstr2binl: 0x67452301 comes out as 01 23 45 67.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(u(w) >> (8 * k)));
    }
    return out;
}

std::string rstr2hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

Word md5_cmn(Word q, Word a, Word b, Word x, Word sh, Word t) {
    // The part all four rounds share: a + q + x + t, rotated left by sh, plus b. The rounds differ
    // only in how they mix b, c and d into q.
    return safe_add(bit_rol(safe_add(safe_add(a, q), safe_add(x, t)), sh), b);
}

Word md5_ff(Word a, Word b, Word c, Word d, Word x, Word sh, Word t) {
    // A bitwise choice: where b has a 1 the bit comes from c, elsewhere from d. md5_gg chooses in
    // the same way, with d picking between b and c.
    return md5_cmn(s((u(b) & u(c)) | (~u(b) & u(d))), a, b, x, sh, t);
}

Word md5_gg(Word a, Word b, Word c, Word d, Word x, Word sh, Word t) {
    return md5_cmn(s((u(b) & u(d)) | (u(c) & ~u(d))), a, b, x, sh, t);
}

Word md5_hh(Word a, Word b, Word c, Word d, Word x, Word sh, Word t) {
    return md5_cmn(s(u(b) ^ u(c) ^ u(d)), a, b, x, sh, t);
}

Word md5_ii(Word a, Word b, Word c, Word d, Word x, Word sh, Word t) {
    return md5_cmn(s(u(c) ^ (u(b) | ~u(d))), a, b, x, sh, t);
}

Word safe_add(Word x, Word y) {
    return s(u(x) + u(y));
}

Word bit_rol(Word num, Word cnt) {
    // The bits pushed out on the left return on the right: 0x80000001 rotated by 1 is 2 | 1 = 3. A
    // count of 0 gives the word unchanged, as the right shift by 32 then adds nothing.
    const UWord left = (cnt >= 0 && cnt < 32) ? u(num) << cnt : 0;
    return s(left | u(zeroFillRightShift(num, 32 - cnt)));
}

Word zeroFillRightShift(Word num, Word count) {
    // Caught first because C++ leaves a shift by the full word width or more undefined.
    if (count >= 32 || count <= -32) return 0;
    if (count < 0) return s(u(num) << -count);
    return s(u(num) >> count);
}

Word unwrap(std::optional<Word> value, Word defaultValue) {
    return value.value_or(defaultValue);
}

Int length(const WordMap& words) {
    // The map is sorted by index, so its last entry holds the highest one.
    return words.empty() ? 1 : words.rbegin()->first + 1;
}

std::vector<Word> dictionary2array(const WordMap& words) {
    std::vector<Word> out;
    // With no index of 0 or above there is nothing to place. Otherwise negative indexes are
    // skipped and gaps stay 0: {0: 5, 2: 7} gives 5, 0, 7.
    if (words.empty() || words.rbegin()->first < 0) return out;
    out.assign(static_cast<size_t>(words.rbegin()->first + 1), 0);
    for (const auto& [index, word] : words) {
        if (index >= 0) out[static_cast<size_t>(index)] = word;
    }
    return out;
}

std::string rstr2tr(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            // Values from 0x80 to 0xFF need two UTF-8 bytes: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

}  // namespace md5steps

namespace StringExtension {

std::string md5(std::string_view text) {
    const auto digest = platform::md5Digest(text);
    return platform::hexLower(digest.data(), digest.size());
}

std::vector<std::uint8_t> asciiValues(std::string_view text) {
    std::vector<std::uint8_t> values;
    for (std::string_view cluster : platform::text::graphemeClusters(text)) {
        // Tested before the single-byte case, since this pair is one cluster of two bytes. A
        // letter followed by a combining accent is also longer than one byte and is skipped whole,
        // not reduced to its letter.
        if (cluster == "\r\n") {
            values.push_back('\n');
        } else if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
            values.push_back(static_cast<std::uint8_t>(cluster[0]));
        }
    }
    return values;
}

Int positionOf(std::string_view text, std::string_view sub, bool backwards) {
    if (sub.empty()) return -1;
    const std::optional<size_t> offset = backwards
                                             ? platform::text::lastCharacterOffset(text, sub)
                                             : platform::text::firstCharacterOffset(text, sub);
    return offset ? static_cast<Int>(*offset) : -1;
}

std::string subscript(std::string_view text, Int lower, Int upper) {
    // A negative or reversed range has no answer; report it like one beyond the end.
    if (lower < 0 || upper < 0 || lower > upper) return "error";
    // A bound may equal the count: in "abc", 1 to 3 gives "bc" and 3 to 3 gives empty text, while
    // an upper bound of 4 gives "error".
    const Int count = static_cast<Int>(platform::text::characterCount(text));
    if (lower > count || upper > count) return "error";
    return platform::text::substringByCharacters(text, static_cast<size_t>(lower),
                                                 static_cast<size_t>(upper));
}

}  // namespace StringExtension

}  // namespace tessaly
