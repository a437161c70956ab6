/*
 * Turns JPEG, PNG, WebP and HEIF data into RGBA bitmaps, either whole or reduced to a given size
 * under a shared memory budget. The format is chosen from the leading bytes, not from the file
 * name. decodeImage works on bytes in memory, while reduceImageFile streams JPEG and PNG rows from
 * the file into a ScaledDrawing and decodes WebP and HEIF whole before scaling. Reductions on
 * different threads share one Admission record: a MemoryGrant has to be acquired before the large
 * allocations and gives its share back when it is destroyed. Errors inside libjpeg and libpng
 * return by longjmp to a setjmp in the calling function.
 */
#include "Platform/Imaging/ImageDecoder.h"

#include <fcntl.h>
#include <cstdio>  // before the JPEG headers, which use FILE

#include <jerror.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <string_view>

#include <condition_variable>
#include <mutex>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Imaging/Drawing.h"

namespace platform {

// Takes the bitmap by value and changes that copy in place. Adding 127 before dividing by 255
// rounds to the nearest integer: a channel of 200 with alpha 128 gives (25600 + 127) / 255 = 100.
// Alpha 0 clears the colour.
Bitmap premultiplied(Bitmap bitmap) {
    if (bitmap.premultiplied) return bitmap;
    auto& p = bitmap.rgba;
    // Testing i + 3 keeps the alpha read inside the vector, and an empty bitmap skips the loop.
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
        const unsigned a = p[i + 3];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c)
            p[i + c] = static_cast<std::uint8_t>((p[i + c] * a + 127) / 255);
    }
    bitmap.premultiplied = true;
    return bitmap;
}

namespace {

// Each side is compared with the limit before the product is formed, so huge sides are refused
// without relying on the multiplication. A negative int passed here converts to a huge unsigned
// value and is refused as well.
bool tooManyPixels(std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 || w > kMaxImagePixels || h > kMaxImagePixels ||
           w * h > kMaxImagePixels;
}

// The largest power-of-two reduction that keeps both sides at or above the minimum.
int reductionFactor(std::uint64_t w, std::uint64_t h, const DecodeOptions& o) {
    // Without a minimum for both sides there is nothing to reduce towards, so the full size is
    // kept.
    if (o.minWidth <= 0 || o.minHeight <= 0) return 1;
    for (int f : {8, 4, 2}) {
        // Sides are rounded up, as the decoders round them. For 4000 x 3000 with a minimum of 600
        // x 400, factor 8 gives a width of 500 and fails, while factor 4 gives 1000 x 750 and is
        // returned.
        if ((w + f - 1) / f >= static_cast<std::uint64_t>(o.minWidth) &&
            (h + f - 1) / f >= static_cast<std::uint64_t>(o.minHeight))
            return f;
    }
    return 1;
}

// ---- JPEG ----

struct JpegError {
    // Has to stay the first member: the handlers receive a pointer to this struct and cast it back
    // to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated;
};

// libjpeg requires that error_exit does not return. The jump target has to be set before any
// library call that can fail.
void jpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Negative levels are warnings and the others are trace messages. Warnings apart from the two
// tested here are ignored, so a file with small damage can still decode.
void jpegMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    // A file cut short decodes with the missing part filled in; treat it as undecodable.
    // Entropy data that runs into a marker is the same: the scan ends before its last rows.
    if (level < 0 && (err->mgr.msg_code == JWRN_JPEG_EOF || err->mgr.msg_code == JWRN_HIT_MARKER))
        err->truncated = true;
}

// Replaces the library's default, which prints messages to standard error.
void jpegQuiet(j_common_ptr) {}

// Errors jump back to the caller's setjmp; warnings of a file cut short mark it truncated.
void routeJpegErrors(jpeg_decompress_struct& cinfo, JpegError& err) {
    // A null memory manager is how jpeg_destroy_decompress knows that there is nothing to free, so
    // the error path may call it even if creation failed.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegMessage;
    err.mgr.output_message = jpegQuiet;
    err.truncated = false;
}

// Decodes at full size or at a half, quarter or eighth of it, as reductionFactor decides. Any
// library error, missing row or truncation gives nullopt, so a partial picture is not returned.
std::optional<Bitmap> decodeJPEG(std::span<const std::uint8_t> bytes, const DecodeOptions& o) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    routeJpegErrors(cinfo, err);
    Bitmap out;
    std::vector<std::uint8_t> cmykRow;
    // The first pass returns 0 and goes on; a later libjpeg error comes back here with 1. The
    // bitmap and the row buffer are declared above this line so that the jump does not skip over
    // their construction or destruction.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 14, 0);  // lets the library see an Adobe marker
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
        tooManyPixels(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    // libjpeg does not convert these two colour spaces to RGB itself, so they are requested as
    // CMYK and turned into RGBA row by row below.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo.scale_num = 1;
    // The library rounds the reduced sides up, so a width of 1001 at factor 4 becomes 251. The
    // buffer is therefore sized from output_width and output_height, which are set once
    // decompression starts.
    cinfo.scale_denom = reductionFactor(cinfo.image_width, cinfo.image_height, o);
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.rgba.resize(out.pixelCount() * 4);
    if (cmyk) cmykRow.resize(static_cast<std::size_t>(out.width) * 4);
    // Files with an Adobe marker store CMYK inverted, so a sample already says how much light is
    // left rather than how much ink is laid down.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* row =
            out.rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 4;
        // RGBA rows are written straight into the bitmap. CMYK rows go through a side buffer,
        // because the conversion needs the four ink samples intact.
        JSAMPROW rows[1] = {cmyk ? cmykRow.data() : row};
        // One row pointer is passed, so one row is the most a call can return. Stopping on
        // anything else avoids looping without progress.
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
        if (!cmyk) continue;
        for (int x = 0; x < out.width; ++x) {
            const std::uint8_t* s = &cmykRow[static_cast<std::size_t>(x) * 4];
            // Both branches end with the remaining light. Inverted samples 200 and 128 are used as
            // they are; plain ink values 55 and 127 become the same 200 and 128, and either way
            // the channel is (200 * 128 + 127) / 255 = 100.
            unsigned k = inverted ? s[3] : 255 - s[3];
            for (int c = 0; c < 3; ++c) {
                unsigned v = inverted ? s[c] : 255 - s[c];
                row[x * 4 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
            }
            row[x * 4 + 3] = 255;
        }
    }
    const bool complete = cinfo.output_scanline == cinfo.output_height;
    // Finishing before the last row was read is an error in libjpeg. It can also read on to the
    // end marker and raise a warning, so the truncated flag is read after it.
    if (complete) jpeg_finish_decompress(&cinfo);
    const bool truncated = err.truncated;
    jpeg_destroy_decompress(&cinfo);
    if (!complete || truncated) return std::nullopt;
    return out;
}

// ---- PNG ----

std::optional<Bitmap> decodePNG(std::span<const std::uint8_t> bytes) {
    // Uses libpng's simplified interface, which reports errors through return values, so no setjmp
    // is needed here. The picture is decoded at full size.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // The header has been read but no pixels yet, so an oversized picture is refused before its
    // buffer is allocated.
    if (tooManyPixels(image.width, image.height)) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    // 16-bit samples without gAMA or sRGB are sRGB-encoded like 8-bit ones, not linear light.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    Bitmap out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows. The background is null because alpha is kept,
    // and the colour map is null because the output format has none.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    png_image_free(&image);
    return out;
}

// ---- WebP ----

std::optional<Bitmap> decodeWebP(std::span<const std::uint8_t> bytes, const DecodeOptions& o) {
    WebPDecoderConfig config;
    // Fails when the header and the linked library disagree about the interface version.
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    // Animated files are refused because WebPDecode handles still pictures only.
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK ||
        config.input.has_animation || tooManyPixels(config.input.width, config.input.height))
        return std::nullopt;
    Bitmap out;
    out.width = config.input.width;
    out.height = config.input.height;
    const int f = reductionFactor(out.width, out.height, o);
    if (f > 1) {
        // Rounding up matches the test in reductionFactor, so a side that passed there is still at
        // or above the minimum after scaling.
        out.width = (out.width + f - 1) / f;
        out.height = (out.height + f - 1) / f;
        config.options.use_scaling = 1;
        config.options.scaled_width = out.width;
        config.options.scaled_height = out.height;
    }
    out.rgba.resize(out.pixelCount() * 4);
    config.output.colorspace = MODE_RGBA;
    // The decoder writes directly into out.rgba, and WebPFreeDecBuffer leaves that memory alone.
    // The vector therefore has to have its final size before its address is stored, and must not
    // be resized until decoding ends.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.rgba.data();
    config.output.u.RGBA.stride = out.width * 4;
    config.output.u.RGBA.size = out.rgba.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::nullopt;
    return out;
}

// ---- HEIF ----

std::optional<Bitmap> decodeHEIF(std::span<const std::uint8_t> bytes) {
    // A break leaves the do block from any failed step and reaches the one release sequence at the
    // end. `result` is set as the last step, so a failure anywhere returns nullopt.
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return std::nullopt;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    heif_decoding_options* options = nullptr;
    std::optional<Bitmap> result;
    do {
        // The context refers to the caller's bytes without copying them; that holds because it is
        // freed before this function returns.
        if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr)
                .code != heif_error_Ok)
            break;
        if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) break;
        // The stored size and the size after transformations can differ, for instance when a crop
        // is declared. Both are checked, since the decode below ignores transformations and so
        // yields the stored size.
        const int iw = heif_image_handle_get_ispe_width(handle);
        const int ih = heif_image_handle_get_ispe_height(handle);
        if (iw <= 0 || ih <= 0 || tooManyPixels(iw, ih) ||
            tooManyPixels(heif_image_handle_get_width(handle),
                          heif_image_handle_get_height(handle)))
            break;
        options = heif_decoding_options_alloc();
        if (!options) break;
        options->ignore_transformations = 1;  // stored orientation is not applied
        if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                              options)
                .code != heif_error_Ok)
            break;
        int stride = 0;
        const std::uint8_t* plane =
            heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const int w = heif_image_get_width(image, heif_channel_interleaved);
        const int h = heif_image_get_height(image, heif_channel_interleaved);
        // The decoded image is measured again rather than trusting the header. A stride shorter
        // than w * 4 would make the row copies read into the next row or past the plane.
        if (!plane || w <= 0 || h <= 0 || tooManyPixels(w, h) || stride < w * 4) break;
        Bitmap out;
        out.width = w;
        out.height = h;
        out.rgba.resize(out.pixelCount() * 4);
        // Rows are copied one at a time because the decoder may pad them: stride can be larger
        // than w * 4, while the bitmap has no gaps.
        for (int y = 0; y < h; ++y)
            std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * w * 4,
                        plane + static_cast<std::size_t>(y) * stride,
                        static_cast<std::size_t>(w) * 4);
        result = std::move(out);
    } while (false);
    if (image) heif_image_release(image);
    if (options) heif_decoding_options_free(options);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return result;
}

}  // namespace

// Looks at no more than the first 12 bytes, so callers can pass a short prefix of a file. A
// signature is compared only after a length check, so empty or short input comes out as Unknown.
ImageFormat sniffImageFormat(std::span<const std::uint8_t> b) {
    auto at = [&](std::size_t offset, std::string_view text) {
        return b.size() >= offset + text.size() &&
               std::memcmp(b.data() + offset, text.data(), text.size()) == 0;
    };
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::JPEG;
    if (at(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::PNG;
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::WebP;
    // The brand at offset 8 is the major brand; the list of compatible brands after it is not
    // examined, so a file with some other major brand is Unknown.
    if (at(4, "ftyp")) {
        for (std::string_view brand :
             {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"})
            if (at(8, brand)) return ImageFormat::HEIF;
    }
    return ImageFormat::Unknown;
}

// The options reach the JPEG and WebP decoders only; PNG and HEIF come back at full size whatever
// minimum is asked for.
std::optional<Bitmap> decodeImage(std::span<const std::uint8_t> bytes,
                                  const DecodeOptions& options) {
    switch (sniffImageFormat(bytes)) {
        case ImageFormat::JPEG:
            return decodeJPEG(bytes, options);
        case ImageFormat::PNG:
            return decodePNG(bytes);
        case ImageFormat::WebP:
            return decodeWebP(bytes, options);
        case ImageFormat::HEIF:
            return decodeHEIF(bytes);
        case ImageFormat::Unknown:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> readImageFile(const std::string& logicalPath) {
    if (logicalPath.empty()) return std::nullopt;
    const std::string host = toHostPath(logicalPath);
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Anything that is not a regular file is turned
    // away right after, by fstat.
    const UniqueFd file(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::nullopt;
    const int fd = file.get();
    std::optional<std::vector<std::uint8_t>> result;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxImageFileBytes) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        bool ok = true;
        // A read may return less than was asked for, so the loop continues until the buffer is
        // full. An interrupted read is retried, end of file stops with the bytes so far, and other
        // errors discard the data.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (ok) {
            data.resize(got);  // a file that shrank meanwhile is read as it now stands
            result = std::move(data);
        }
    }
    return result;
}

// A file that cannot be read and one that cannot be decoded both give nullopt; a caller that needs
// the reason has reduceImageFile.
std::optional<Bitmap> decodeImageFile(const std::string& logicalPath,
                                      const DecodeOptions& options) {
    auto data = readImageFile(logicalPath);
    if (!data) return std::nullopt;
    return decodeImage(*data, options);
}

// ---- reduction with bounded memory ----

namespace {

// What all reductions hold, and who waits to run alone.
struct Admission {
    std::mutex mutex;  // guards limits, used and the queue of who waits (with cv)
    std::condition_variable cv;
    ReduceMemoryLimits limits;
    // The sum of the bytes of the grants now held. New shares are admitted while it stays within
    // the budget; a decode that runs alone may take it above.
    std::uint64_t used = 0;
    bool aloneRunning = false;
    int aloneWaiting = 0;
};

// A function-local static is constructed once, on first use, even when several threads arrive
// together.
Admission& admission() {
    static Admission a;
    return a;
}

// The reductions' share of memory, held while a decode runs.
class MemoryGrant {
  public:
    // False when `bytes` exceeds the budget, unless the decode may run alone and `bytes` is
    // within what that may hold; otherwise waits for room. A share within the budget waits
    // while one that runs alone runs or waits, so that one is never starved. A grant that is
    // raised gives back what it held first, so no one waits while holding a share.
    bool acquire(std::uint64_t bytes, bool mayRunAlone = false) {
        Admission& a = admission();
        std::unique_lock<std::mutex> lock(a.mutex);
        // Runs before the limits are tested, so a refused request has also lost whatever this
        // grant held earlier.
        releaseLocked(a);
        if (bytes <= a.limits.budget) {
            a.cv.wait(lock, [&] {
                // With a budget of 100 and 70 in use, a request for 40 waits until use falls to 60
                // or less. The limit is read again at each wake-up, so a changed budget takes
                // effect for those already waiting.
                return !a.aloneRunning && a.aloneWaiting == 0 && a.used + bytes <= a.limits.budget;
            });
        } else {
            if (!mayRunAlone || bytes > a.limits.alone) return false;
            // Counting itself as waiting first stops new shares from being admitted, so `used` can
            // only drain towards zero from here.
            ++a.aloneWaiting;
            a.cv.wait(lock, [&] { return !a.aloneRunning && a.used == 0; });
            // The count drops and the running flag rises under the same lock, so no ordinary share
            // can slip in between the two.
            --a.aloneWaiting;
            a.aloneRunning = alone_ = true;
        }
        a.used += bytes;
        bytes_ = bytes;
        return true;
    }
    ~MemoryGrant() {
        Admission& a = admission();
        std::lock_guard<std::mutex> lock(a.mutex);
        releaseLocked(a);
    }

  private:
    void releaseLocked(Admission& a) {
        // A fresh or already released grant changes nothing, so it wakes nobody.
        if (bytes_ == 0 && !alone_) return;
        a.used -= bytes_;
        if (alone_) a.aloneRunning = false;
        bytes_ = 0;
        alone_ = false;
        // Waiters want different amounts or want to be alone, so all are woken to test their own
        // condition; waking just one might pick a waiter that still cannot go on.
        a.cv.notify_all();
    }
    std::uint64_t bytes_ = 0;
    bool alone_ = false;
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The drawing's filters hold a few words per source column and row: a side longer than any
// camera's is refused rather than planned for.
bool sideTooLong(std::uint64_t w, std::uint64_t h) {
    return w > 65535 || h > 65535;
}

// The bitmap stays empty, so callers can tell a failure from either member.
ReducedImage failed(ReduceFailure why) {
    ReducedImage r;
    r.failure = why;
    return r;
}

// Checks the header, reserves memory for the decode, then passes rows one by one to a
// ScaledDrawing. The pixel buffers here hold a single row, so memory depends mainly on what
// libjpeg itself keeps.
ReducedImage reduceJPEG(std::FILE* file, int width, int height) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    routeJpegErrors(cinfo, err);
    MemoryGrant grant;
    std::vector<std::uint8_t> row, cmykRow;
    std::optional<ScaledDrawing> drawing;
    if (setjmp(err.jump)) {
        // These two codes mean that the library ran into its memory limit or could not allocate,
        // which says nothing about the file being damaged.
        const bool tooLarge =
            err.mgr.msg_code == JERR_NO_BACKING_STORE || err.mgr.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&cinfo);
        return failed(tooLarge ? ReduceFailure::tooLarge : ReduceFailure::corrupt);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 14, 0);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return failed(ReduceFailure::corrupt);
    }
    if (tooManyPixels(cinfo.image_width, cinfo.image_height) ||
        sideTooLong(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return failed(ReduceFailure::tooLarge);
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // Full size, as decodeImage: a DCT-scaled decode is not the box average of the full decode.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // Fills in output_width for the estimate below without starting the decompressor, which is the
    // step that allocates the large buffers.
    jpeg_calc_output_dimensions(&cinfo);
    // A progressive or multi-scan file keeps every coefficient of the image until its last scan;
    // a sequential one a band of rows.
    const bool wholeImage = jpeg_has_multiple_scans(&cinfo);
    // Starts with two RGBA rows. For a 4000 x 3000 file, a component at full resolution has 500 x
    // 375 blocks, counted as 508 x 383. With 128-byte blocks that adds about 24.9 MB if the whole
    // image is kept, and 508 * 128 * 32, about 2.1 MB, if not.
    std::uint64_t need = static_cast<std::uint64_t>(cinfo.output_width) * 4 * 2;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const auto& comp = cinfo.comp_info[c];
        // Rounded up to whole MCUs, as the library allocates them.
        const std::uint64_t blocksWide = comp.width_in_blocks + 8,
                            blocksHigh = comp.height_in_blocks + 8;
        need += wholeImage ? blocksWide * blocksHigh * sizeof(JBLOCK)
                           : blocksWide * sizeof(JBLOCK) * 4 * 8;
    }
    need += need / 8 + (1 << 20);  // the library's tables and buffers
    // Only files that keep the whole image may go over the shared budget by running alone; a
    // sequential file over it is refused.
    if (!grant.acquire(need, wholeImage)) {
        jpeg_destroy_decompress(&cinfo);
        return failed(ReduceFailure::tooLarge);
    }
    // Holds the library to the amount that was granted. Needing more raises one of the memory
    // errors that the jump branch above reports as tooLarge.
    cinfo.mem->max_memory_to_use = static_cast<long>(need);
    jpeg_start_decompress(&cinfo);
    // A multi-scan file has been read whole by now; a sequential one that ends early is
    // noticed at the row the data runs out, not after filling in the rest.
    if (err.truncated) {
        jpeg_destroy_decompress(&cinfo);
        return failed(ReduceFailure::cutShort);
    }
    const int w = static_cast<int>(cinfo.output_width);
    drawing.emplace(w, static_cast<int>(cinfo.output_height), width, height);
    if (!drawing->valid()) {
        jpeg_destroy_decompress(&cinfo);
        return failed(ReduceFailure::tooLarge);
    }
    row.resize(static_cast<std::size_t>(w) * 4);
    if (cmyk) cmykRow.resize(row.size());
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {cmyk ? cmykRow.data() : row.data()};
        // The truncated flag is tested before the row is drawn, so a row in which the data ran out
        // does not reach the drawing.
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1 || err.truncated) break;
        if (cmyk) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* s = &cmykRow[static_cast<std::size_t>(x) * 4];
                // The same conversion as in decodeJPEG, so a CMYK file gets the same colours
                // whether it is reduced or decoded whole.
                unsigned k = inverted ? s[3] : 255 - s[3];
                for (int c = 0; c < 3; ++c) {
                    unsigned v = inverted ? s[c] : 255 - s[c];
                    row[static_cast<std::size_t>(x) * 4 + c] =
                        static_cast<std::uint8_t>((v * k + 127) / 255);
                }
                row[static_cast<std::size_t>(x) * 4 + 3] = 255;
            }
        }
        drawing->addRow(row.data(), false);
    }
    const bool complete = cinfo.output_scanline == cinfo.output_height;
    if (complete) jpeg_finish_decompress(&cinfo);
    const bool truncated = err.truncated;
    jpeg_destroy_decompress(&cinfo);
    // A loop that stopped early and a warning raised while finishing both count as a file cut
    // short. Past this point every source row was added, which finish() needs to give a bitmap.
    if (!complete || truncated) return failed(ReduceFailure::cutShort);
    ReducedImage r;
    r.bitmap = drawing->finish();
    return r;
}

struct PngState {
    // Carries libpng's error text across the longjmp, where it is the only clue to what went
    // wrong.
    std::string message;
};

void pngFail(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    // The text is copied because libpng may have built it in a stack frame that the jump abandons.
    if (state) state->message = message ? message : "";
    png_longjmp(png, 1);
}
// Warnings are dropped, so they neither print nor stop the decode.
void pngWarn(png_structp, png_const_charp) {}

// Sets up libpng to deliver RGBA rows of 8 bits per channel and feeds them to a ScaledDrawing,
// directly or, for an interlaced file, from a full copy. This function's own refusals use the same
// jump as library errors, so cleanup happens in one place.
ReducedImage reducePNG(std::FILE* file, int width, int height) {
    PngState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngFail, pngWarn);
    if (!png) return failed(ReduceFailure::corrupt);
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return failed(ReduceFailure::corrupt);
    }
    MemoryGrant grant;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> whole;
    std::vector<png_bytep> rows;
    std::optional<ScaledDrawing> drawing;
    // Changed after setjmp and read after the jump; volatile is what keeps its value defined
    // there.
    volatile ReduceFailure why = ReduceFailure::none;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        // A reason set here means this function refused the file. Otherwise libpng failed, and the
        // wording of its message separates missing data from damaged data.
        if (why != ReduceFailure::none) return failed(why);
        const std::string& m = state.message;
        const bool shortData = m.find("Read Error") != std::string::npos ||
                               m.find("Not enough") != std::string::npos ||
                               m.find("end of") != std::string::npos ||
                               m.find("EOF") != std::string::npos;
        return failed(shortData ? ReduceFailure::cutShort : ReduceFailure::corrupt);
    }
    png_init_io(png, file);
    png_set_chunk_malloc_max(png, 8u << 20);  // text and profile chunks stay small
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (tooManyPixels(w, h) || sideTooLong(w, h)) {
        why = ReduceFailure::tooLarge;
        png_longjmp(png, 1);
    }
    // Palette entries and small grey samples become 8-bit channels and a tRNS chunk becomes alpha.
    // With the calls below, each pixel ends up as four bytes whatever the file's own layout.
    png_set_expand(png);
    // Output in sRGB: a gAMA chunk is honoured; without one (8 or 16 bits) samples are sRGB.
    png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Returns 7 for an interlaced file and 1 otherwise.
    const int passes = png_set_interlace_handling(png);
    // Has to follow the transformations requested above: it fixes the output layout, and
    // png_get_rowbytes reports the converted row size only after it.
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // The drawing reads w * 4 bytes from every row, so any other row size has to be refused before
    // rows are passed on.
    if (rowBytes != static_cast<std::size_t>(w) * 4) {
        why = ReduceFailure::corrupt;
        png_longjmp(png, 1);
    }
    // The library's own rows (previous and current, at the file's depth) and ours; an
    // interlaced image is gathered whole before it can be drawn.
    const std::uint64_t fileRow = static_cast<std::uint64_t>(w) * 8 + 1;
    // The file's rows are counted at their widest, four 16-bit channels per pixel plus a filter
    // byte. A 4000 x 3000 picture needs 2 * 32001 + 16000 + 1048576 bytes, about 1.1 MB;
    // interlacing adds 16000 * 3000, another 48 MB.
    std::uint64_t need = fileRow * 2 + rowBytes + (1 << 20);
    if (passes > 1) need += static_cast<std::uint64_t>(rowBytes) * h;
    // PNG does not ask to run alone, so an interlaced picture whose full copy exceeds the budget
    // is refused at once.
    if (!grant.acquire(need)) {
        why = ReduceFailure::tooLarge;
        png_longjmp(png, 1);
    }
    drawing.emplace(static_cast<int>(w), static_cast<int>(h), width, height);
    if (!drawing->valid()) {
        why = ReduceFailure::tooLarge;
        png_longjmp(png, 1);
    }
    if (passes > 1) {
        whole.resize(rowBytes * h);
        rows.resize(h);
        // The pointers lead into `whole`, which must keep its size until the rows have been drawn.
        for (png_uint_32 y = 0; y < h; ++y) rows[y] = whole.data() + rowBytes * y;
        // Runs all the interlace passes; before the last one finishes, rows still have gaps and
        // cannot be drawn.
        png_read_image(png, rows.data());
        for (png_uint_32 y = 0; y < h; ++y) drawing->addRow(rows[y], false);
    } else {
        row.resize(rowBytes);
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, row.data(), nullptr);
            drawing->addRow(row.data(), false);
        }
    }
    // Reads the chunks after the pixels up to the end chunk, so a file cut off after its last row
    // still fails, through the jump.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    ReducedImage r;
    r.bitmap = drawing->finish();
    return r;
}

// The pixels a WebP or HEIF file declares, before anything is decoded; 0 when unknown.
std::uint64_t declaredPixels(ImageFormat format, std::span<const std::uint8_t> bytes) {
    // Anything that is not WebP is handled as HEIF, so callers must pass one of those two formats.
    if (format == ImageFormat::WebP) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return 0;
        // The sides are widened before multiplying, so the product is not limited to the range of
        // int.
        return static_cast<std::uint64_t>(features.width) *
               static_cast<std::uint64_t>(features.height);
    }
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return 0;
    std::uint64_t pixels = 0;
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        // This is the size after the file's transformations; decodeHEIF checks the stored size
        // separately before decoding.
        const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
        if (w > 0 && h > 0) pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        heif_image_handle_release(handle);
    }
    heif_context_free(ctx);
    return pixels;
}

}  // namespace

// Returns the previous limits so that a caller can put them back. Waiting reductions are woken
// because a larger budget may let them start.
ReduceMemoryLimits setReduceMemoryLimits(ReduceMemoryLimits limits) {
    Admission& a = admission();
    std::lock_guard<std::mutex> lock(a.mutex);
    std::swap(a.limits, limits);
    a.cv.notify_all();
    return limits;
}

const char* describe(ReduceFailure failure) {
    // With no default case, compilers can warn when a new reason is added without a text. The
    // return after the switch covers values outside the enumeration.
    switch (failure) {
        case ReduceFailure::none:
            return "reduced";
        case ReduceFailure::notRegular:
            return "not a regular file";
        case ReduceFailure::unreadable:
            return "unreadable";
        case ReduceFailure::notAPicture:
            return "not a picture";
        case ReduceFailure::tooLarge:
            return "too large";
        case ReduceFailure::cutShort:
            return "cut short";
        case ReduceFailure::corrupt:
            return "corrupt";
    }
    return "corrupt";
}

// Gives the size a file declares without decoding its pixels. Zero stands for every failure,
// including a missing file, a special file or an unknown format.
std::uint64_t imagePixelCount(const std::string& logicalPath) {
    if (logicalPath.empty()) return 0;
    auto fd = openNoFollow(logicalPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return 0;
    auto status = statOf(fd->get());
    if (!status || !status->isRegular()) return 0;
    std::uint8_t head[64] = {};
    // pread leaves the file position at the start, so the JPEG stream and readAll below still see
    // the file from its first byte.
    const ssize_t got = ::pread(fd->get(), head, sizeof head, 0);
    if (got < 0) return 0;
    const std::span<const std::uint8_t> first(head, static_cast<std::size_t>(got));
    const ImageFormat format = sniffImageFormat(first);
    auto bigEndian = [&](int at) {
        // Each byte is widened to 64 bits before shifting. The bytes 00 00 0F A0 give 15 * 256 +
        // 160 = 4000.
        return std::uint64_t{head[at]} << 24 | std::uint64_t{head[at + 1]} << 16 |
               std::uint64_t{head[at + 2]} << 8 | head[at + 3];
    };
    switch (format) {
        case ImageFormat::Unknown:
            return 0;
        case ImageFormat::PNG:  // the IHDR chunk comes first
            // Width and height follow the 8-byte signature and the chunk's 4-byte length and
            // 4-byte type, hence offsets 16 and 20. Fewer than 24 bytes cannot hold both.
            return got >= 24 ? bigEndian(16) * bigEndian(20) : 0;
        case ImageFormat::WebP:
            return declaredPixels(format, first);
        case ImageFormat::JPEG: {
            // The descriptor is given up only once the stream exists. If fdopen fails, `fd` still
            // owns and closes it; afterwards the stream does, so it is closed once either way.
            File file(::fdopen(fd->get(), "rb"));
            if (!file) return 0;
            (void)fd->release();
            jpeg_decompress_struct cinfo;
            JpegError err;
            routeJpegErrors(cinfo, err);
            if (setjmp(err.jump)) {
                jpeg_destroy_decompress(&cinfo);
                return 0;
            }
            jpeg_create_decompress(&cinfo);
            jpeg_stdio_src(&cinfo, file.get());
            std::uint64_t pixels = 0;
            if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK)
                pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
            jpeg_destroy_decompress(&cinfo);
            return pixels;
        }
        case ImageFormat::HEIF: {
            // libheif is given the file as one block of memory, so its size is checked before any
            // of it is read.
            if (status->size < 0 || static_cast<std::uint64_t>(status->size) > kMaxImageFileBytes)
                return 0;
            auto bytes = readAll(fd->get(), kMaxImageFileBytes);
            if (!bytes) return 0;
            return declaredPixels(format, {reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size()});
        }
    }
    return 0;
}

// Checks run from cheap to costly: arguments, file type, leading bytes, then the declared size,
// and pixels are decoded last. The first check that fails decides the reason reported.
ReducedImage reduceImageFile(const std::string& logicalPath, int width, int height) {
    // A bad target size is reported as unreadable too, before the file is opened.
    if (logicalPath.empty() || width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return failed(ReduceFailure::unreadable);
    auto fd = openNoFollow(logicalPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // ELOOP is the error for a symbolic link met where none may be followed, so it counts as not
    // being a regular file.
    if (!fd)
        return failed(fd.errorNumber() == ELOOP ? ReduceFailure::notRegular
                                                : ReduceFailure::unreadable);
    auto status = statOf(fd->get());
    if (!status) return failed(ReduceFailure::unreadable);
    if (!status->isRegular()) return failed(ReduceFailure::notRegular);
    // Sixteen bytes are enough, since sniffImageFormat looks at no more than twelve.
    std::uint8_t head[16] = {};
    const ssize_t got = ::pread(fd->get(), head, sizeof head, 0);
    if (got < 0) return failed(ReduceFailure::unreadable);
    const ImageFormat format = sniffImageFormat({head, static_cast<std::size_t>(got)});
    if (format == ImageFormat::Unknown) return failed(ReduceFailure::notAPicture);
    if (format == ImageFormat::JPEG || format == ImageFormat::PNG) {
        File file(::fdopen(fd->get(), "rb"));
        if (!file) return failed(ReduceFailure::unreadable);
        (void)fd->release();  // the stream owns it now
        return format == ImageFormat::JPEG ? reduceJPEG(file.get(), width, height)
                                           : reducePNG(file.get(), width, height);
    }
    // WebP and HEIF are decoded whole, from the file's bytes.
    if (status->size < 0 || static_cast<std::uint64_t>(status->size) > kMaxImageFileBytes)
        return failed(ReduceFailure::tooLarge);
    MemoryGrant grant;
    // Covers the file's bytes while they are loaded to find the picture's size, since the memory
    // for decoding cannot be worked out before that.
    if (!grant.acquire(static_cast<std::uint64_t>(status->size)))
        return failed(ReduceFailure::tooLarge);
    auto bytes = readAll(fd->get(), kMaxImageFileBytes);
    if (!bytes) return failed(ReduceFailure::unreadable);
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                             bytes->size());
    const std::uint64_t pixels = declaredPixels(format, data);
    if (pixels == 0) return failed(ReduceFailure::corrupt);
    // Tested before the multiplication below, so the amount requested there is bounded by the
    // pixel limit.
    if (pixels > kMaxImagePixels) return failed(ReduceFailure::tooLarge);
    // The decoder's planes and the RGBA copy it hands back.
    if (!grant.acquire(bytes->size() + pixels * (format == ImageFormat::HEIF ? 10 : 8)))
        return failed(ReduceFailure::tooLarge);
    auto bitmap = decodeImage(data);
    if (!bitmap) return failed(ReduceFailure::corrupt);
    ReducedImage r;
    r.bitmap = drawScaled(*bitmap, width, height);
    // drawScaled signals refusal with an empty bitmap, which is turned into a failure here so that
    // success always comes with pixels.
    if (r.bitmap.empty()) r.failure = ReduceFailure::corrupt;
    return r;
}

}  // namespace platform
