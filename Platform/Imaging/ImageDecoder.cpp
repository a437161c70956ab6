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

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform {

Bitmap premultiplied(Bitmap bitmap) {
    if (bitmap.premultiplied) return bitmap;
    auto& p = bitmap.rgba;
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

bool tooManyPixels(std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 || w > kMaxImagePixels || h > kMaxImagePixels ||
           w * h > kMaxImagePixels;
}

// The largest power-of-two reduction that keeps both sides at or above the minimum.
int reductionFactor(std::uint64_t w, std::uint64_t h, const DecodeOptions& o) {
    if (o.minWidth <= 0 || o.minHeight <= 0) return 1;
    for (int f : {8, 4, 2}) {
        if ((w + f - 1) / f >= static_cast<std::uint64_t>(o.minWidth) &&
            (h + f - 1) / f >= static_cast<std::uint64_t>(o.minHeight))
            return f;
    }
    return 1;
}

// ---- JPEG ----

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated;
};

void jpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    // A file cut short decodes with the missing part filled in; treat it as undecodable.
    if (level < 0 && err->mgr.msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

void jpegQuiet(j_common_ptr) {}

std::optional<Bitmap> decodeJPEG(std::span<const std::uint8_t> bytes, const DecodeOptions& o) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegMessage;
    err.mgr.output_message = jpegQuiet;
    err.truncated = false;
    Bitmap out;
    std::vector<std::uint8_t> cmykRow;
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
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo.scale_num = 1;
    cinfo.scale_denom = reductionFactor(cinfo.image_width, cinfo.image_height, o);
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.rgba.resize(out.pixelCount() * 4);
    if (cmyk) cmykRow.resize(static_cast<std::size_t>(out.width) * 4);
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* row =
            out.rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 4;
        JSAMPROW rows[1] = {cmyk ? cmykRow.data() : row};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
        if (!cmyk) continue;
        for (int x = 0; x < out.width; ++x) {
            const std::uint8_t* s = &cmykRow[static_cast<std::size_t>(x) * 4];
            unsigned k = inverted ? s[3] : 255 - s[3];
            for (int c = 0; c < 3; ++c) {
                unsigned v = inverted ? s[c] : 255 - s[c];
                row[x * 4 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
            }
            row[x * 4 + 3] = 255;
        }
    }
    const bool complete = cinfo.output_scanline == cinfo.output_height;
    if (complete) jpeg_finish_decompress(&cinfo);
    const bool truncated = err.truncated;
    jpeg_destroy_decompress(&cinfo);
    if (!complete || truncated) return std::nullopt;
    return out;
}

// ---- PNG ----

std::optional<Bitmap> decodePNG(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    if (tooManyPixels(image.width, image.height)) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    Bitmap out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.resize(PNG_IMAGE_SIZE(image));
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
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK ||
        config.input.has_animation || tooManyPixels(config.input.width, config.input.height))
        return std::nullopt;
    Bitmap out;
    out.width = config.input.width;
    out.height = config.input.height;
    const int f = reductionFactor(out.width, out.height, o);
    if (f > 1) {
        out.width = (out.width + f - 1) / f;
        out.height = (out.height + f - 1) / f;
        config.options.use_scaling = 1;
        config.options.scaled_width = out.width;
        config.options.scaled_height = out.height;
    }
    out.rgba.resize(out.pixelCount() * 4);
    config.output.colorspace = MODE_RGBA;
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
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return std::nullopt;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    heif_decoding_options* options = nullptr;
    std::optional<Bitmap> result;
    do {
        if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr)
                .code != heif_error_Ok)
            break;
        if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) break;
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
        if (!plane || w <= 0 || h <= 0 || tooManyPixels(w, h) || stride < w * 4) break;
        Bitmap out;
        out.width = w;
        out.height = h;
        out.rgba.resize(out.pixelCount() * 4);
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

ImageFormat sniffImageFormat(std::span<const std::uint8_t> b) {
    auto at = [&](std::size_t offset, std::string_view text) {
        return b.size() >= offset + text.size() &&
               std::memcmp(b.data() + offset, text.data(), text.size()) == 0;
    };
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::JPEG;
    if (at(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::PNG;
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::WebP;
    if (at(4, "ftyp")) {
        for (std::string_view brand :
             {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"})
            if (at(8, brand)) return ImageFormat::HEIF;
    }
    return ImageFormat::Unknown;
}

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
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxImageFileBytes) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        bool ok = true;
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
    ::close(fd);
    return result;
}

std::optional<Bitmap> decodeImageFile(const std::string& logicalPath,
                                      const DecodeOptions& options) {
    auto data = readImageFile(logicalPath);
    if (!data) return std::nullopt;
    return decodeImage(*data, options);
}

}  // namespace platform
