#include "Tessaly/Extension/DataExtension.h"

#include <zlib.h>

#include <string_view>

#include "Platform/Text/Text.h"

namespace tessaly::DataExtension {

Data decompressed(const Data& data) {
    if (data.size() <= 2) return {};
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(data.data() + 2);
    zs.avail_in = static_cast<uInt>(data.size() - 2);
    Data out;
    // One byte past the limit tells a stream that ends exactly there from one that goes on.
    constexpr std::size_t kChunk = 1 << 16;
    bool failed = false;
    for (;;) {
        const std::size_t have = out.size();
        const std::size_t room = std::min(kChunk, kDecompressedLimit + 1 - have);
        if (room == 0) {
            failed = true;
            break;
        }
        out.resize(have + room);
        zs.next_out = out.data() + have;
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(have + (room - zs.avail_out));
        if (rc == Z_STREAM_END) break;
        // Input that runs out before the stream's end is a cut stream: refused like one cut at
        // the limit, never passed off as whole.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed = true;
            break;
        }
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            failed = true;
            break;
        }
    }
    inflateEnd(&zs);
    if (failed || out.size() > kDecompressedLimit) return {};
    return out;
}

std::string string(const Data& data) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (platform::text::isValidUTF8(bytes)) return std::string(bytes);
    return platform::text::decodeUTF8Lossy(bytes);
}

}  // namespace tessaly::DataExtension
