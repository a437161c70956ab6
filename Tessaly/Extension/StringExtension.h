#pragma once
// Text digests and a few text operations. Offsets and counts are in user-perceived characters
// (extended grapheme clusters), not bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Types.h"

namespace tessaly {

using platform::Int;
using platform::Int32;

// RFC 1321 MD5 of the UTF-8 bytes, 32 upper-case hexadecimal digits. The category records
// digest their identity with it.
std::string MD5(const std::string& text);

// The steps MD5 is built from. They work on signed 32-bit words with wrapping arithmetic.
namespace md5steps {

using Word = Int32;
using Bytes = std::vector<std::uint8_t>;
using WordMap = std::map<Int, Word>;  // word index -> word; a missing index reads as 0

std::string hex_md5(const std::string& text);
Bytes str2rstr_utf8(std::string_view text);
Bytes rstr_md5(const Bytes& bytes);                                         // the 16 digest bytes
std::vector<Word> rstr2binl(const Bytes& bytes);                            // little-endian words
// The 4 result words of the message of bitLength bits (not negative) held by words.
std::vector<Word> binl_md5(const std::vector<Word>& words, Int bitLength);
Bytes binl2rstr(const std::vector<Word>& words);  // least significant byte first
std::string rstr2hex(const Bytes& bytes);         // upper case

Word md5_cmn(Word q, Word a, Word b, Word x, Word s, Word t);
Word md5_ff(Word a, Word b, Word c, Word d, Word x, Word s, Word t);
Word md5_gg(Word a, Word b, Word c, Word d, Word x, Word s, Word t);
Word md5_hh(Word a, Word b, Word c, Word d, Word x, Word s, Word t);
Word md5_ii(Word a, Word b, Word c, Word d, Word x, Word s, Word t);

Word safe_add(Word x, Word y);     // modulo 2^32
Word bit_rol(Word num, Word cnt);  // rotate left
// Logical right shift; a count of 32 or more gives 0, a negative count shifts left.
Word zeroFillRightShift(Word num, Word count);
Word unwrap(std::optional<Word> value, Word defaultValue = 0);
Int length(const WordMap& words);  // highest index + 1; 1 for an empty map
// The words in index order; a gap in the indexes reads as 0.
std::vector<Word> dictionary2array(const WordMap& words);
// One character per byte, its code point the byte's value (as UTF-8).
std::string rstr2tr(const Bytes& bytes);

}  // namespace md5steps

// The members the platform's String type is extended with.
namespace StringExtension {

// MD5 of the UTF-8 bytes through the platform digest, 32 lower-case hexadecimal digits.
std::string md5(std::string_view text);

// The ASCII code of every character that is one code point below 128, in order; "\r\n" is
// one character and gives 10. Other characters are skipped.
std::vector<std::uint8_t> asciiValues(std::string_view text);

// Character offset of the first occurrence of sub (literal comparison), or with backwards of
// the last one (canonical equivalence). -1 when absent; an empty sub is never found.
Int positionOf(std::string_view text, std::string_view sub, bool backwards = false);

// The characters from offset lower up to, not including, upper. "error" when a bound is
// negative or beyond the character count, or lower is above upper.
std::string subscript(std::string_view text, Int lower, Int upper);

}  // namespace StringExtension

}  // namespace tessaly
