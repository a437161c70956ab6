#pragma once
// The members the platform's byte-buffer type is extended with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::DataExtension {

using Data = std::vector<std::uint8_t>;

// The most bytes decompressed gives.
inline constexpr std::size_t kDecompressedLimit = 8'000'000;

// The bytes of a zlib stream: its two header bytes are skipped, unchecked, and the rest is
// inflated as raw DEFLATE; the closing checksum is not verified. Empty when there is nothing
// after the header, when the data does not inflate, when it ends before the stream does, and
// when the output would exceed kDecompressedLimit (a cut result would pass for the whole).
Data decompressed(const Data& data);

// The bytes as UTF-8 text; each ill-formed sequence becomes U+FFFD.
std::string string(const Data& data);

}  // namespace tessaly::DataExtension
