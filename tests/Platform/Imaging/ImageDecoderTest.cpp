/*
 * Tests reading image files, reducing them to small bitmaps and scaling bitmaps in memory.
 * Pictures are generated, encoded, written below a temporary root and read back by path. Damaged
 * input comes from cutting encoded bytes or patching the size fields of a valid header, which ties
 * a refusal to one cause. The reduction tests use drawScaled on a full decode as their reference,
 * while the drawing tests check drawScaled itself against hand-worked numbers. The memory limits
 * for reduction are shared state, so the test that changes them puts them back.
 */
#include "Platform/Imaging/ImageDecoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include "Platform/Imaging/Drawing.h"
#include "Platform/Imaging/ImageEncoder.h"
#include "Platform/Imaging/Lanczos.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace platform {
namespace {

using testsupport::RGBA;

// One row of the round-trip table. The name serves both as part of the file name and as the label
// in failure messages, and the quality goes straight to the encoder.
struct FormatCase {
    const char* name;
    ImageFormat format;
    int quality;
    int tolerance;  // per channel against the source pixels
};

// Tolerance 0 asks for a byte-for-byte match of the whole buffer, so WebP at quality 100 is
// expected to be as lossless as PNG. The other two are compared only at sample points.
const FormatCase kFormats[] = {
    {"png", ImageFormat::PNG, 100, 0},
    {"webp", ImageFormat::WebP, 100, 0},
    {"jpg", ImageFormat::JPEG, 95, 12},
    {"heic", ImageFormat::HEIF, 95, 16},
};

class ImageDecoderTest : public testsupport::TempRootTest {};

TEST_F(ImageDecoderTest, DecodesEachFormatByItsContentWhateverTheName) {
    // Quadrants of four colours, so a swapped channel or a flipped row shows.
    const Bitmap source = testsupport::makeBitmap(64, 48, [](int x, int y) {
        if (y < 24) return x < 32 ? RGBA{230, 20, 20} : RGBA{20, 200, 30};
        return x < 32 ? RGBA{25, 25, 220} : RGBA{240, 240, 240};
    });
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        // The wrong extension on purpose: only the first bytes count.
        const std::string path = std::string("/Users/alice/Pictures/image-") + c.name + ".txt";
        // A format that cannot be written here is skipped instead of failed, so the test still
        // passes where an encoder is not available.
        if (!testsupport::writeImage(root(), path, source, c.format, c.quality)) continue;
        auto data = readImageFile(path);
        ASSERT_TRUE(data);
        EXPECT_EQ(sniffImageFormat(*data), c.format);
        auto bitmap = decodeImageFile(path);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->width, 64);
        EXPECT_EQ(bitmap->height, 48);
        // The decoder hands out straight alpha, unlike drawScaled and reduceImageFile, whose
        // results are marked premultiplied.
        EXPECT_FALSE(bitmap->premultiplied);
        if (c.tolerance == 0) {
            EXPECT_EQ(bitmap->rgba, source.rgba);
            continue;
        }
        // Lossy formats blur the edges between quadrants; their inner parts keep the colour.
        for (auto [x, y] : {std::pair{8, 6}, std::pair{56, 6}, std::pair{8, 42}, std::pair{56, 42}})
            for (int k = 0; k < 4; ++k) {
                // Byte offset of channel k in tightly packed RGBA rows of 64 pixels. For (56, 42)
                // the red byte is at (42 * 64 + 56) * 4 = 10976.
                const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 4 + k;
                EXPECT_NEAR(bitmap->rgba[i], source.rgba[i], c.tolerance) << x << "," << y;
            }
    }
}

// A PNG header naming other dimensions, with a correct checksum, so only the size is wrong.
std::string pngWithSize(std::string png, std::uint32_t w, std::uint32_t h) {
    // Overwrites four bytes in place, most significant first, as PNG stores integers: 20000
    // becomes 00 00 4E 20.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // The signature takes bytes 0 to 7, the IHDR length 8 to 11 and its type 12 to 15, so width
    // starts at 16 and height at 20.
    put(16, w);
    put(20, h);
    // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. It must be computed after both sizes are in place, and is stored right behind
    // them at 29.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    put(29, static_cast<std::uint32_t>(crc));
    return png;
}

// A JPEG whose frame header names other dimensions.
std::string jpegWithSize(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    // Starts behind the two-byte start marker and looks for the first FF C0, the baseline frame
    // header. The bound keeps i + 8 inside the string. Without such a header, as in a progressive
    // file, the bytes come back unchanged.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        // The casts matter where char is signed: there a stored FF reads as -1 and would not equal
        // 0xFF.
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
            static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            // Behind the marker come two length bytes and one precision byte, then height before
            // width, both big-endian. 60000 is stored as EA 60.
            jpeg[i + 5] = static_cast<char>(h >> 8);
            jpeg[i + 6] = static_cast<char>(h & 0xFF);
            jpeg[i + 7] = static_cast<char>(w >> 8);
            jpeg[i + 8] = static_cast<char>(w & 0xFF);
            break;
        }
    }
    return jpeg;
}

TEST_F(ImageDecoderTest, RefusesWhatIsNotAWholeImageOfABoundedSize) {
    const Bitmap source = testsupport::photoLikeBitmap(96, 80, 3);
    const std::string png = testsupport::encoded(source, ImageFormat::PNG);
    const std::string jpeg = testsupport::encoded(source, ImageFormat::JPEG);
    const std::string webp = testsupport::encoded(source, ImageFormat::WebP, 80);
    // Every row must give no bitmap at all; a partly decoded picture from a truncated file counts
    // as a failure.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "just some text, not an image\n"},
        {"png magic then garbage", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x')},
        {"jpeg magic then garbage", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x')},
        {"truncated png", png.substr(0, png.size() / 2)},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
        {"truncated webp", webp.substr(0, webp.size() / 2)},
        {"png of zero width", pngWithSize(png, 0, 80)},
        {"png of 20000 x 20000", pngWithSize(png, 20000, 20000)},
        {"jpeg of 60000 x 60000", jpegWithSize(jpeg, 60000, 60000)},
        {"jpeg of zero height", jpegWithSize(jpeg, 96, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten in each round, and it has no extension that could hint at a
        // format.
        writeFile("/Users/alice/bad", c.bytes);
        EXPECT_FALSE(decodeImageFile("/Users/alice/bad"));
    }
    EXPECT_FALSE(decodeImageFile("/Users/alice/missing.png"));
    EXPECT_FALSE(decodeImageFile("/Users/alice/Pictures"));  // a folder
    EXPECT_FALSE(decodeImageFile(""));
}

TEST_F(ImageDecoderTest, OpensRegularFilesOnlyAndNeverBlocksOnAFifo) {
    const std::string png =
        testsupport::encoded(testsupport::solidBitmap(8, 8, {1, 2, 3}), ImageFormat::PNG);
    writeFile("/Users/alice/real.png", png);
    // The link's own path comes first and its target second, the reverse of the system call of
    // this name.
    symlink("/Users/alice/link.png", "/Users/alice/real.png");
    // Reading /dev/zero never reaches an end, so a reader that followed the link without checking
    // the file type would not return.
    root().rawSymlink("/Users/alice/zero.png", "/dev/zero");
    // Opening a FIFO for reading normally waits for a writer, and none exists here. A regression
    // would therefore show as a hang rather than a failed expectation.
    ASSERT_EQ(::mkfifo(host("/Users/alice/fifo.png").c_str(), 0600), 0);
    EXPECT_TRUE(decodeImageFile("/Users/alice/link.png"));  // a link to a regular file is fine
    EXPECT_FALSE(readImageFile("/Users/alice/zero.png"));
    EXPECT_FALSE(readImageFile("/Users/alice/fifo.png"));
}

// A 16-bit gray PNG of one value, without gAMA or sRGB chunks, as image editors write them.
std::string png16(std::uint16_t value, int w = 4, int h = 4) {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (24 - 8 * i));
    };
    // Appends one chunk: length of the data alone, four-letter type, data, then a checksum over
    // type and data. An empty IEND still carries its type in the checksum.
    auto chunk = [&](std::string& out, const char* kind, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(kind, 4) + data;
        out += body;
        be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    std::string ihdr;
    be32(ihdr, static_cast<std::uint32_t>(w));
    be32(ihdr, static_cast<std::uint32_t>(h));
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would end after the first byte.
    ihdr += std::string("\x10\x00\x00\x00\x00", 5);  // 16 bits, gray, no interlace
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Each PNG row begins with a filter byte, and 0 means unfiltered. With the default 4 x 4
        // size a row is 1 + 4 * 2 = 9 bytes, and the whole image is 36.
        raw += '\0';
        for (int x = 0; x < w; ++x) {
            // Samples of 16 bits are stored high byte first.
            raw += static_cast<char>(value >> 8);
            raw += static_cast<char>(value & 0xFF);
        }
    }
    // size goes into compress as the room available and comes out as the bytes written, so the
    // buffer is allocated for the worst case and trimmed afterwards.
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    z.resize(size);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

TEST_F(ImageDecoderTest, SixteenBitPNGWithoutGammaIsReadAsSRGB) {
    // 0x8080 is 128 * 257, the exact 16-bit equivalent of 128, so no rounding can blur the result.
    writeFile("/Users/alice/deep.png", png16(0x8080));
    auto bitmap = decodeImageFile("/Users/alice/deep.png");
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->rgba[0], 128);  // as linear light it would be 188
    // The reduction has its own reading path and must treat missing gamma the same way. The image
    // is uniform, so averaging cannot change the value.
    auto reduced = reduceImageFile("/Users/alice/deep.png", 2, 2);
    ASSERT_EQ(reduced.failure, ReduceFailure::none);
    for (std::size_t i = 0; i < reduced.bitmap.rgba.size(); ++i)
        EXPECT_EQ(reduced.bitmap.rgba[i], i % 4 == 3 ? 255 : 128) << i;
}

// The streamed reduction draws what drawScaled draws from a full decode, row for row.
TEST_F(ImageDecoderTest, ReductionStreamsToWhatAFullDecodeDraws) {
    const Bitmap photo = testsupport::photoLikeBitmap(333, 250, 7);
    Bitmap translucent = photo;
    // Starts at the first alpha byte and steps 16 bytes, so every fourth pixel gets alpha 90 and
    // the averages mix opaque with translucent pixels.
    for (std::size_t i = 3; i < translucent.rgba.size(); i += 16) translucent.rgba[i] = 90;
    const struct {
        const char* name;
        const Bitmap* source;
        ImageFormat format;
    } cases[] = {{"jpeg", &photo, ImageFormat::JPEG},
                 {"png", &photo, ImageFormat::PNG},
                 {"png with alpha", &translucent, ImageFormat::PNG},
                 {"webp", &photo, ImageFormat::WebP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/Users/alice/Pictures/streamed";
        ASSERT_TRUE(testsupport::writeImage(root(), path, *c.source, c.format, 90));
        auto full = decodeImageFile(path);
        ASSERT_TRUE(full);
        // The first two sizes shrink the 333 x 250 source, neither keeping its proportions
        // exactly, and the last one enlarges it.
        for (auto [w, h] : {std::pair{7, 6}, std::pair{12, 12}, std::pair{400, 300}}) {
            auto reduced = reduceImageFile(path, w, h);
            ASSERT_EQ(reduced.failure, ReduceFailure::none);
            // No tolerance is needed even for lossy formats, because both sides start from the
            // same encoded file and share its losses.
            EXPECT_EQ(reduced.bitmap.rgba, drawScaled(*full, w, h).rgba) << w << "x" << h;
            EXPECT_TRUE(reduced.bitmap.premultiplied);
        }
    }
}

// What gives no reduction, and why: a file that is not regular (never followed through a
// link), not a picture, too large for the budget, or cut short, including entropy data that
// runs into a marker and a frame header that names far more than the data holds.
TEST_F(ImageDecoderTest, ReductionRefusesWithAReason) {
    const Bitmap source = testsupport::photoLikeBitmap(96, 80, 3);
    const std::string png = testsupport::encoded(source, ImageFormat::PNG);
    const std::string jpeg = testsupport::encoded(source, ImageFormat::JPEG);
    writeFile("/Users/alice/real.jpg", jpeg);
    // decodeImageFile accepts a link to a regular file, but reduceImageFile must refuse it, even
    // though the target is a good JPEG.
    symlink("/Users/alice/link.jpg", "/Users/alice/real.jpg");
    ASSERT_EQ(::mkfifo(host("/Users/alice/fifo.jpg").c_str(), 0600), 0);
    mkdir("/Users/alice/folder.jpg");
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: the item above of that name
        ReduceFailure why;
    } cases[] = {
        {"link.jpg", std::nullopt, ReduceFailure::notRegular},
        {"fifo.jpg", std::nullopt, ReduceFailure::notRegular},
        {"folder.jpg", std::nullopt, ReduceFailure::notRegular},
        {"missing.jpg", std::nullopt, ReduceFailure::unreadable},
        {"text", "not a picture at all", ReduceFailure::notAPicture},
        {"cut jpeg", jpeg.substr(0, jpeg.size() / 2), ReduceFailure::cutShort},
        {"jpeg into a marker", jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9",
         ReduceFailure::cutShort},
        {"jpeg naming 10000 x 10000", jpegWithSize(jpeg, 10000, 10000), ReduceFailure::cutShort},
        {"jpeg of 60000 x 60000", jpegWithSize(jpeg, 60000, 60000), ReduceFailure::tooLarge},
        {"cut png", png.substr(0, png.size() / 2), ReduceFailure::cutShort},
        {"png of 20000 x 20000", pngWithSize(png, 20000, 20000), ReduceFailure::tooLarge},
        {"png naming 10000 x 10000", pngWithSize(png, 10000, 10000), ReduceFailure::cutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/Users/alice/") + c.name;
        // Rows with bytes go through one scratch file; the others use their name as the path of an
        // item made above.
        if (c.bytes) {
            path = "/Users/alice/bad";
            writeFile(path, *c.bytes);
        }
        const auto reduced = reduceImageFile(path, 7, 6);
        EXPECT_EQ(reduced.failure, c.why) << describe(reduced.failure);
        // A failure must leave no partial picture behind, even when rows were decoded before the
        // data ran out.
        EXPECT_TRUE(reduced.bitmap.empty());
    }
    // The target of link.jpg reduces without trouble, which shows that its row failed because of
    // the link and not the content.
    EXPECT_EQ(reduceImageFile("/Users/alice/real.jpg", 7, 6).failure, ReduceFailure::none);
}

// A progressive JPEG holds every coefficient of the image until its last scan. One that needs
// more than the budget runs alone and draws what its full decode draws; one that needs more
// than a decode alone may hold is refused. A sequential one of the same size stays within it.
TEST_F(ImageDecoderTest, ProgressiveJpegsOverTheBudgetRunAloneUpToTheirCap) {
    // setReduceMemoryLimits returns the limits it replaces. Keeping them here restores them on
    // every way out, including the early return of a failed ASSERT, so later tests do not run
    // under these small values.
    struct Restore {
        ReduceMemoryLimits before;
        // The first number is the shared budget, 4 MiB, and the second is the cap for a decode
        // running alone, 64 MiB.
        ~Restore() { setReduceMemoryLimits(before); }
    } restore{setReduceMemoryLimits({4ull << 20, 64ull << 20})};
    // About 5 MiB for the coefficients with halved chroma, 9 MiB with full chroma; 3 MiB
    // for the rows of a sequential decode.
    const Bitmap photo = testsupport::texturedPhotoBitmap(1200, 900, 3);
    const struct {
        const char* name;
        JpegLayout layout;
        bool overBudget;
    } cases[] = {{"progressive 4:4:4", {true, true}, true},
                 {"progressive 4:2:0", {true, false}, true},
                 {"sequential 4:4:4", {false, true}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = encodeJPEG(photo, 90, c.layout);
        ASSERT_TRUE(data);
        writeFile("/Users/alice/big.jpg", std::string(data->begin(), data->end()));
        auto full = decodeImageFile("/Users/alice/big.jpg");
        ASSERT_TRUE(full);
        // Needed in each round, since the previous one ended with the cap lowered to 5 MiB.
        setReduceMemoryLimits({4ull << 20, 64ull << 20});
        auto reduced = reduceImageFile("/Users/alice/big.jpg", 7, 6);
        ASSERT_EQ(reduced.failure, ReduceFailure::none) << describe(reduced.failure);
        EXPECT_EQ(reduced.bitmap.rgba, drawScaled(*full, 7, 6).rgba);
        // With only 1 MiB between budget and cap, the progressive files no longer fit even when
        // running alone, while the sequential one still gives a picture.
        setReduceMemoryLimits({4ull << 20, 5ull << 20});
        EXPECT_EQ(reduceImageFile("/Users/alice/big.jpg", 7, 6).failure,
                  c.overBudget ? ReduceFailure::tooLarge : ReduceFailure::none);
    }
}

TEST_F(ImageDecoderTest, ReducedDecodingShrinksByPowersOfTwoAndNeverBelowTheMinimum) {
    const Bitmap source = testsupport::photoLikeBitmap(1600, 1200, 5);
    const struct {
        // Both minimums must hold at once. For 100 x 500, a quarter would give 400 x 300, wide
        // enough but too low, so the result stays at 800 x 600.
        int minW, minH, w, h;
    } cases[] = {
        {0, 0, 1600, 1200},       // full size
        {100, 80, 200, 150},      // 1/8
        {300, 100, 400, 300},     // 1/4: 1/8 would be too narrow
        {100, 500, 800, 600},     // 1/2
        {1000, 100, 1600, 1200},  // no reduction keeps 1000
    };
    // Both formats must pick the same step for the same request, although they are decoded by
    // different code.
    for (ImageFormat format : {ImageFormat::JPEG, ImageFormat::WebP}) {
        const std::string path = "/Users/alice/big";
        ASSERT_TRUE(testsupport::writeImage(root(), path, source, format, 85));
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << int(format) << " min " << c.minW << "x" << c.minH);
            auto bitmap = decodeImageFile(path, DecodeOptions{c.minW, c.minH});
            ASSERT_TRUE(bitmap);
            EXPECT_EQ(bitmap->width, c.w);
            EXPECT_EQ(bitmap->height, c.h);
        }
    }
}

TEST(DrawingTest, StretchesTheWholeSourceIntoPremultipliedPixels) {
    // Averages are exact and rounded to nearest: 0 and 255 give 128.
    const Bitmap stripes = testsupport::makeBitmap(4, 1, [](int x, int) {
        return x % 2 ? RGBA{255, 255, 255} : RGBA{0, 0, 0};
    });
    // Each output pixel covers one black and one white column: (0 + 255) / 2 = 127.5, which rounds
    // up to 128.
    const Bitmap half = drawScaled(stripes, 2, 1);
    ASSERT_EQ(half.rgba.size(), 8u);
    EXPECT_TRUE(half.premultiplied);
    EXPECT_EQ(half.rgba[0], 128);
    EXPECT_EQ(half.rgba[4], 128);

    // A fully transparent red pixel is black; half transparency halves the colour.
    const Bitmap clear = drawScaled(testsupport::solidBitmap(3, 3, {255, 0, 0, 0}), 1, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(clear.rgba.begin(), clear.rgba.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // Premultiplying gives 200 * 128 / 255 = 100.4 and 100 * 128 / 255 = 50.2, rounded to 100 and
    // 50. Alpha itself stays 128.
    const Bitmap halfAlpha = drawScaled(testsupport::solidBitmap(3, 3, {200, 100, 0, 128}), 2, 2);
    EXPECT_EQ(halfAlpha.rgba[0], 100);
    EXPECT_EQ(halfAlpha.rgba[1], 50);
    EXPECT_EQ(halfAlpha.rgba[3], 128);

    // A wide image is squeezed, not cropped: left half red, right half blue in a square.
    const Bitmap wide = testsupport::makeBitmap(400, 200, [](int x, int) {
        return x < 200 ? RGBA{255, 0, 0} : RGBA{0, 0, 255};
    });
    // Eight source columns go into one output column. Column 24 covers 192 to 199 and column 25
    // covers 200 to 207, so the colour edge falls exactly between them and no pixel may mix red
    // with blue.
    const Bitmap square = drawScaled(wide, 50, 50);
    ASSERT_EQ(square.width, 50);
    for (int y : {0, 49})
        for (int x : {0, 24, 25, 49}) {
            const std::uint8_t* p = &square.rgba[(y * 50 + x) * 4];
            EXPECT_EQ(p[0], x < 25 ? 255 : 0) << x << "," << y;
            EXPECT_EQ(p[2], x < 25 ? 0 : 255) << x << "," << y;
        }

    // Growing interpolates; a uniform colour stays exact.
    const Bitmap grown = drawScaled(testsupport::solidBitmap(2, 3, {10, 20, 30}), 7, 9);
    ASSERT_EQ(grown.rgba.size(), 7u * 9 * 4);
    for (std::size_t i = 0; i < grown.rgba.size(); i += 4)
        ASSERT_EQ((std::vector<int>{grown.rgba[i], grown.rgba[i + 1], grown.rgba[i + 2]}),
                  (std::vector<int>{10, 20, 30}));
    // A zero target size and an empty source both yield an empty bitmap instead of an error.
    EXPECT_TRUE(drawScaled(stripes, 0, 1).empty());
    EXPECT_TRUE(drawScaled(Bitmap{}, 1, 1).empty());
}

TEST(LanczosTest, KeepsUniformColoursAndGivesTheRequestedSize) {
    // Lanczos weights include negative ones, so they must add up to exactly one and the result
    // must stay within 0 to 255. Pure white and black expose drift at either end. The colour with
    // alpha 90 must come back unscaled, so this function, unlike drawScaled, does not premultiply.
    for (RGBA c : {RGBA{255, 255, 255}, RGBA{0, 0, 0}, RGBA{255, 0, 0}, RGBA{13, 200, 77, 90}}) {
        // 300 x 5 enlarges the 120 x 90 source in width while shrinking it in height, so both
        // directions are used in one call.
        for (auto [w, h] : {std::pair{7, 6}, std::pair{300, 5}, std::pair{1, 1}}) {
            const Bitmap out = lanczosScale(testsupport::solidBitmap(120, 90, c), w, h);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            for (std::size_t i = 0; i < out.rgba.size(); i += 4)
                ASSERT_EQ((std::vector<int>{out.rgba[i], out.rgba[i + 1], out.rgba[i + 2],
                                            out.rgba[i + 3]}),
                          (std::vector<int>{c.r, c.g, c.b, c.a}));
        }
    }
    EXPECT_TRUE(lanczosScale(testsupport::solidBitmap(4, 4, {1, 1, 1}), 0, 3).empty());
}

}  // namespace
}  // namespace platform
