/*
 * Checks the one-shot digests against published vectors, then uses them as the measure for the
 * streaming classes, which must give the same result however the input is cut up. Digests come
 * back as raw bytes, and the hex functions turn them into the text that the vectors are written
 * in. A stream takes update() calls until finish(), which returns the digest and leaves the stream
 * ready for a new input.
 */
#include "Platform/Foundation/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace platform {
namespace {

std::string md5Hex(const std::string& s) {
    auto d = md5Digest(s);
    return hexLower(d.data(), d.size());
}

std::string sha512Hex(const std::string& s) {
    auto d = sha512Digest(s);
    return hexLower(d.data(), d.size());
}

struct Vector {
    std::string input;
    const char* md5;
};

TEST(DigestTest, MD5MatchesKnownVectors) {
    // MD5 adds one marker byte and an eight-byte length to the input and fills up to blocks of 64
    // bytes. 55 + 1 + 8 is just 64, while 56 spills into a second block, and 64 needs a second
    // block for the padding alone.
    const Vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // One block at most, the first length needing two, exactly one full block.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        // Digested as its two UTF-8 bytes.
        {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
        // Embedded NUL bytes are part of the input.
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    // The length serves as the label, since some inputs are long runs of one letter or hold a NUL
    // byte.
    for (const auto& v : vectors) EXPECT_EQ(md5Hex(v.input), v.md5) << v.input.size() << " bytes";
}

TEST(DigestTest, SHA512MatchesKnownVectors) {
    EXPECT_EQ(sha512Hex(""),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    EXPECT_EQ(sha512Hex("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(DigestTest, HexWritesTwoDigitsPerByteInEitherCase) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexLower(bytes, 4), "000fa0ff");
    EXPECT_EQ(hexUpper(bytes, 4), "000FA0FF");
    // A length of 0 gives an empty text.
    EXPECT_EQ(hexLower(bytes, 0), "");
}

TEST(DigestTest, StreamsGiveTheWholeDigestWhateverTheChunksAndStartOverAfterFinish) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += std::to_string(i * 7919) + ",";
    MD5Stream md5;
    SHA512Stream sha;
    // The chunk sizes run 1, 4, 13, 40, 24, 73 and so on, staying within 1 to 97, so that block
    // borders fall at changing places inside a chunk. The last chunk is cut to what is left of the
    // text.
    for (size_t pos = 0, chunk = 1; pos < text.size(); pos += chunk, chunk = chunk * 3 % 97 + 1) {
        size_t n = std::min(chunk, text.size() - pos);
        md5.update(text.data() + pos, n);
        sha.update(text.data() + pos, n);
    }
    // An empty update adds nothing and may come with a null pointer.
    md5.update(nullptr, 0);
    EXPECT_EQ(md5.finish(), md5Digest(text));
    EXPECT_EQ(sha.finish(), sha512Digest(text));

    // Nothing was added since finish(), so the digest is that of the empty input; leftovers of the
    // first text would show here.
    EXPECT_EQ(md5.finish(), md5Digest(""));
    sha.update("abc", 3);
    EXPECT_EQ(sha.finish(), sha512Digest("abc"));

    // A copy goes on from where its original was, and each then goes its own way.
    md5.update(text.data(), 100);
    MD5Stream copy(md5);
    md5.update(text.data() + 100, text.size() - 100);
    copy.update("tail", 4);
    EXPECT_EQ(md5.finish(), md5Digest(text));
    EXPECT_EQ(copy.finish(), md5Digest(text.substr(0, 100) + "tail"));
}

}  // namespace
}  // namespace platform
