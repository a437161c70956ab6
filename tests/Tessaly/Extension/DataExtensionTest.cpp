#include "Tessaly/Extension/DataExtension.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tessaly {
namespace {

using DataExtension::Data;

Data zlibStream(const Data& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Data out(size);
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

Data bytes(const std::string& s) {
    return Data(s.begin(), s.end());
}

TEST(DataExtensionTest, DecodesZlibStreamsUpToTheLimit) {
    const std::string text = "Similar photos, grouped.\n";
    const Data decoded = DataExtension::decompressed(zlibStream(bytes(text)));
    EXPECT_EQ(decoded, bytes(text));
    EXPECT_EQ(DataExtension::string(decoded), text);

    // The header bytes are not looked at.
    Data odd = zlibStream(bytes(text));
    odd[0] = 0;
    odd[1] = 0;
    EXPECT_EQ(DataExtension::decompressed(odd), bytes(text));

    const Data atLimit(DataExtension::kDecompressedLimit, 'a');
    EXPECT_EQ(DataExtension::decompressed(zlibStream(atLimit)).size(),
              DataExtension::kDecompressedLimit);
    // One byte more would be cut; a cut result is refused rather than passed off as whole.
    const Data over(DataExtension::kDecompressedLimit + 1, 'a');
    EXPECT_TRUE(DataExtension::decompressed(zlibStream(over)).empty());
    // A stream cut anywhere before its last block's end is refused as well; only the checksum
    // after it may be missing.
    Data text2;
    for (int i = 0; i < 2000; ++i) text2.push_back(static_cast<std::uint8_t>(i * 7 % 251));
    const Data whole = zlibStream(text2);
    for (std::size_t keep : {whole.size() / 4, whole.size() / 2, whole.size() - 5}) {
        SCOPED_TRACE(keep);
        EXPECT_TRUE(DataExtension::decompressed(
                        Data(whole.begin(), whole.begin() + static_cast<long>(keep)))
                        .empty());
    }
    EXPECT_EQ(DataExtension::decompressed(Data(whole.begin(), whole.end() - 4)), text2);
}

TEST(DataExtensionTest, NothingToDecodeGivesEmptyData) {
    const Data cases[] = {{},
                          {0x78},
                          {0x78, 0x9c},
                          bytes("xx this is not deflate data at all"),
                          {0x78, 0x9c, 0xff, 0xff, 0xff}};
    for (const Data& d : cases) EXPECT_TRUE(DataExtension::decompressed(d).empty()) << d.size();
    EXPECT_EQ(DataExtension::string({}), "");
    EXPECT_EQ(DataExtension::string({'o', 0xff, 'k'}), "o\xEF\xBF\xBDk");
}

}  // namespace
}  // namespace tessaly
