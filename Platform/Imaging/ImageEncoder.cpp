/*
 * Turns pixels held in memory into the bytes of a complete picture file, or nullopt when the input
 * or a codec step is refused. encodeImage checks the bitmap and hands it to the helper for its
 * format; encodeJPEG can also be called directly, and encodeGrayPNG shares the PNG helper. JPEG
 * and WebP come back in a buffer the library allocated, which is copied and released, while PNG
 * and HEIF are written into the vector itself. Nothing is kept between calls.
 */
#include "Platform/Imaging/ImageEncoder.h"

#include <cstdio>  // before the JPEG header, which uses FILE

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The encoders read width * height * 4 bytes without further checks, so a shorter buffer must stop
// here; a longer one passes and its tail is ignored.
bool valid(const Bitmap& b) {
    return !b.empty() && b.rgba.size() >= b.pixelCount() * 4 && b.pixelCount() <= kMaxImagePixels;
}

// PNG keeps colour and alpha apart: undo a premultiplication.
Bitmap straight(const Bitmap& b) {
    Bitmap s = b;
    s.premultiplied = false;
    for (std::size_t i = 0; i + 3 < s.rgba.size(); i += 4) {
        const unsigned a = s.rgba[i + 3];
        if (a == 255) continue;
        // The a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
        // colour above its alpha would exceed a byte (200 at alpha 100 gives 510), hence the cap
        // at 255; alpha 0 is split off to avoid dividing by zero.
        for (int c = 0; c < 3; ++c)
            s.rgba[i + c] =
                a == 0
                    ? 0
                    : static_cast<std::uint8_t>(std::min(255u, (s.rgba[i + c] * 255u + a / 2) / a));
    }
    return s;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, which encoderJpegFail casts
// to the whole struct to reach jump.
struct EncoderJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process; the jump
// goes back to the setjmp in encodeJPEG instead.
void encoderJpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<EncoderJpegError*>(cinfo->err)->jump, 1);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const Bitmap& b, int quality,
                                                    JpegLayout layout) {
    if (!valid(b)) return std::nullopt;
    jpeg_compress_struct cinfo;
    EncoderJpegError err;
    // Zeroed so that jpeg_destroy_compress in the error branch finds a null memory manager if
    // creation itself fails.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = encoderJpegFail;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Must come before the first call that can raise an error. The jump skips destructors, so no
    // object that has one may be created from here until jpeg_finish_compress has returned; that
    // is why out is built after it.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = static_cast<JDIMENSION>(b.width);
    cinfo.image_height = static_cast<JDIMENSION>(b.height);
    cinfo.input_components = 4;
    // A libjpeg-turbo input layout whose fourth byte is skipped: alpha is dropped without
    // blending. It has to be set before jpeg_set_defaults, which picks the file's colour space
    // from it.
    cinfo.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    // The defaults sample luma 2x2 against 1x1 for chroma, which halves chroma both ways; equal
    // factors of 1 keep it at full size.
    if (layout.fullChroma)
        for (int c = 0; c < cinfo.num_components; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // next_scanline is advanced by the library as rows are taken, so it serves as the loop
        // counter. The cast widens the offset before it is multiplied.
        JSAMPROW row[1] = {const_cast<std::uint8_t*>(b.rgba.data()) +
                           static_cast<std::size_t>(cinfo.next_scanline) * b.width * 4};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and size are final only once jpeg_finish_compress has flushed the last bytes. Destroying
    // cinfo does not release mem, which belongs to the caller.
    std::vector<std::uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

namespace {

std::optional<std::vector<std::uint8_t>> encodePNG(const void* pixels, int width, int height,
                                                   png_uint_32 format) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    png_alloc_size_t size = 0;
    // With no memory given, libpng only works out the size; the second call does the writing. Row
    // stride 0 means rows packed without padding, whose bytes per pixel follow from format.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr))
        return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeWebP(const Bitmap& b, int quality) {
    std::uint8_t* data = nullptr;
    const std::size_t size =
        quality >= 100
            ? WebPEncodeLosslessRGBA(b.rgba.data(), b.width, b.height, b.width * 4, &data)
            : WebPEncodeRGBA(b.rgba.data(), b.width, b.height, b.width * 4,
                             static_cast<float>(std::clamp(quality, 1, 99)), &data);
    if (size == 0 || !data) {
        WebPFree(data);
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(data, data + size);
    WebPFree(data);
    return out;
}

// libheif may deliver the file in pieces, so the data is appended to the vector passed as
// userdata.
heif_error heifWrite(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(userdata);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

std::optional<std::vector<std::uint8_t>> encodeHEIF(const Bitmap& b, int quality) {
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return std::nullopt;
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    std::optional<std::vector<std::uint8_t>> result;
    // A loop that runs once: break from a failed step leads to the shared release below, with
    // result still empty.
    do {
        if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code !=
            heif_error_Ok)
            break;
        heif_encoder_set_lossy_quality(encoder, std::clamp(quality, 1, 100));
        if (heif_image_create(b.width, b.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                              &image)
                .code != heif_error_Ok)
            break;
        if (heif_image_add_plane(image, heif_channel_interleaved, b.width, b.height, 8).code !=
            heif_error_Ok)
            break;
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        if (!plane) break;
        // The plane's stride may be larger than width * 4, so the rows are copied one by one; a
        // single copy would then shear the picture.
        for (int y = 0; y < b.height; ++y)
            std::memcpy(plane + static_cast<std::size_t>(y) * stride,
                        b.rgba.data() + static_cast<std::size_t>(y) * b.width * 4,
                        static_cast<std::size_t>(b.width) * 4);
        if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code != heif_error_Ok)
            break;
        std::vector<std::uint8_t> out;
        heif_writer writer;
        writer.writer_api_version = 1;
        writer.write = heifWrite;
        if (heif_context_write(ctx, &writer, &out).code != heif_error_Ok) break;
        result = std::move(out);
    } while (false);
    if (image) heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(ctx);
    return result;
}

}  // namespace

bool canEncode(ImageFormat format) {
    switch (format) {
        case ImageFormat::JPEG:
        case ImageFormat::PNG:
        case ImageFormat::WebP:
            return true;
        case ImageFormat::HEIF:
            // Asked at run time, because HEVC encoding depends on what the installed libheif
            // offers.
            return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
        case ImageFormat::Unknown:
            break;
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> encodeImage(const Bitmap& bitmap, ImageFormat format,
                                                     int quality) {
    if (!valid(bitmap)) return std::nullopt;
    switch (format) {
        case ImageFormat::JPEG:
            return encodeJPEG(bitmap, quality, {});
        case ImageFormat::PNG:
            // Only this branch undoes premultiplication, on a copy; the other formats receive the
            // colour bytes unchanged.
            if (bitmap.premultiplied) {
                const Bitmap s = straight(bitmap);
                return encodePNG(s.rgba.data(), s.width, s.height, PNG_FORMAT_RGBA);
            }
            return encodePNG(bitmap.rgba.data(), bitmap.width, bitmap.height, PNG_FORMAT_RGBA);
        case ImageFormat::WebP:
            return encodeWebP(bitmap, quality);
        case ImageFormat::HEIF:
            return encodeHEIF(bitmap, quality);
        case ImageFormat::Unknown:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encodeGrayPNG(const std::vector<std::uint8_t>& samples,
                                                       int width, int height, bool hasAlpha) {
    const std::size_t spp = hasAlpha ? 2 : 1;
    // The signs are tested before the casts, which would turn a negative size into a huge one. A 3
    // x 2 picture with alpha needs 3 * 2 * 2 = 12 samples.
    if (width <= 0 || height <= 0 ||
        samples.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * spp)
        return std::nullopt;
    return encodePNG(samples.data(), width, height, hasAlpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
}

}  // namespace platform
