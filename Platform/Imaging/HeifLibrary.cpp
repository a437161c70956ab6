// The HEIF calls the decoder and encoder make, resolved from libheif when the first one is made.
// libheif pulls in four codec libraries; loading them at start-up cost every run of the host a
// third of its start, though only picture work reads or writes HEIF. Without the library every
// call fails as an unsupported feature (or gives no object), as a build without HEIF would.
#include <libheif/heif.h>

#include "Platform/System/SharedLibrary.h"

namespace {

// constinit makes the compiler reject any initialiser that would have to run at start-up, so this
// object is ready before the dynamic initialisation of other files and a forwarder can be called
// from there too.
constinit platform::SharedLibrary heifLibrary("libheif.so.1");

// The message is a string literal, so the pointer inside the returned struct stays valid for as
// long as the process runs and the caller has nothing to free.
heif_error heifMissing() {
    return {heif_error_Unsupported_feature, heif_suberror_Unspecified, "libheif is not available"};
}

}  // namespace

// Each call looks its function up once; the fallback is what it gives without the library.
#define TESSALY_HEIF_FORWARD(name, fallback, ...)                                           \
    static const auto function = reinterpret_cast<decltype(&name)>(heifLibrary.optional(#name)); \
    if (!function) return fallback;                                                         \
    return function(__VA_ARGS__)

// Null is the first thing decodeHEIF and declaredPixels test, so without the library they stop
// here, with no picture or zero pixels, and make no further HEIF call.
heif_context* heif_context_alloc(void) {
    TESSALY_HEIF_FORWARD(heif_context_alloc, nullptr);
}

// The fallback void() is an expression of type void, which a void function may return; that lets
// one macro serve functions with and without a result.
void heif_context_free(heif_context* context) {
    TESSALY_HEIF_FORWARD(heif_context_free, void(), context);
}

heif_error heif_context_encode_image(heif_context* context, const heif_image* image,
                                     heif_encoder* encoder, const heif_encoding_options* options,
                                     heif_image_handle** out) {
    TESSALY_HEIF_FORWARD(heif_context_encode_image, heifMissing(), context, image, encoder, options,
                         out);
}

// On the fallback path `out` is not written, so a caller that releases the encoder afterwards has
// to set its pointer to null beforehand.
heif_error heif_context_get_encoder_for_format(heif_context* context,
                                               heif_compression_format format, heif_encoder** out) {
    TESSALY_HEIF_FORWARD(heif_context_get_encoder_for_format, heifMissing(), context, format, out);
}

heif_error heif_context_get_primary_image_handle(heif_context* context, heif_image_handle** out) {
    TESSALY_HEIF_FORWARD(heif_context_get_primary_image_handle, heifMissing(), context, out);
}

// The context keeps pointing into `memory` instead of copying it, so the bytes have to outlive the
// context.
heif_error heif_context_read_from_memory_without_copy(heif_context* context, const void* memory,
                                                      size_t size,
                                                      const heif_reading_options* options) {
    TESSALY_HEIF_FORWARD(heif_context_read_from_memory_without_copy, heifMissing(), context, memory,
                         size, options);
}

heif_error heif_context_write(heif_context* context, heif_writer* writer, void* userdata) {
    TESSALY_HEIF_FORWARD(heif_context_write, heifMissing(), context, writer, userdata);
}

// The fallback returns an error and leaves `out` as it was, so the result code has to be tested
// before the image is used.
heif_error heif_decode_image(const heif_image_handle* handle, heif_image** out,
                             heif_colorspace colorspace, heif_chroma chroma,
                             const heif_decoding_options* options) {
    TESSALY_HEIF_FORWARD(heif_decode_image, heifMissing(), handle, out, colorspace, chroma,
                         options);
}

heif_decoding_options* heif_decoding_options_alloc() {
    TESSALY_HEIF_FORWARD(heif_decoding_options_alloc, nullptr);
}

void heif_decoding_options_free(heif_decoding_options* options) {
    TESSALY_HEIF_FORWARD(heif_decoding_options_free, void(), options);
}

void heif_encoder_release(heif_encoder* encoder) {
    TESSALY_HEIF_FORWARD(heif_encoder_release, void(), encoder);
}

heif_error heif_encoder_set_lossy_quality(heif_encoder* encoder, int quality) {
    TESSALY_HEIF_FORWARD(heif_encoder_set_lossy_quality, heifMissing(), encoder, quality);
}

// Zero is the ordinary answer for a format that has no encoder, so callers need no separate test
// for a missing library.
int heif_have_encoder_for_format(heif_compression_format format) {
    TESSALY_HEIF_FORWARD(heif_have_encoder_for_format, 0, format);
}

heif_error heif_image_add_plane(heif_image* image, heif_channel channel, int width, int height,
                                int bitDepth) {
    TESSALY_HEIF_FORWARD(heif_image_add_plane, heifMissing(), image, channel, width, height,
                         bitDepth);
}

heif_error heif_image_create(int width, int height, heif_colorspace colorspace, heif_chroma chroma,
                             heif_image** out) {
    TESSALY_HEIF_FORWARD(heif_image_create, heifMissing(), width, height, colorspace, chroma, out);
}

// A size of -1 is what libheif gives for a channel the image does not have; decodeHEIF rejects
// both with one test for w <= 0.
int heif_image_get_width(const heif_image* image, heif_channel channel) {
    TESSALY_HEIF_FORWARD(heif_image_get_width, -1, image, channel);
}

int heif_image_get_height(const heif_image* image, heif_channel channel) {
    TESSALY_HEIF_FORWARD(heif_image_get_height, -1, image, channel);
}

// With the fallback `stride` is not written, so it means something only when the returned pointer
// is not null.
uint8_t* heif_image_get_plane(heif_image* image, heif_channel channel, int* stride) {
    TESSALY_HEIF_FORWARD(heif_image_get_plane, nullptr, image, channel, stride);
}

const uint8_t* heif_image_get_plane_readonly(const heif_image* image, heif_channel channel,
                                             int* stride) {
    TESSALY_HEIF_FORWARD(heif_image_get_plane_readonly, nullptr, image, channel, stride);
}

// Zero fails the w > 0 test in declaredPixels and counts as too many pixels in decodeHEIF, so it
// is refused in both.
int heif_image_handle_get_width(const heif_image_handle* handle) {
    TESSALY_HEIF_FORWARD(heif_image_handle_get_width, 0, handle);
}

int heif_image_handle_get_height(const heif_image_handle* handle) {
    TESSALY_HEIF_FORWARD(heif_image_handle_get_height, 0, handle);
}

// This is the size stored in the file before rotation or cropping, which can differ from
// heif_image_handle_get_width for the same handle.
int heif_image_handle_get_ispe_width(const heif_image_handle* handle) {
    TESSALY_HEIF_FORWARD(heif_image_handle_get_ispe_width, 0, handle);
}

int heif_image_handle_get_ispe_height(const heif_image_handle* handle) {
    TESSALY_HEIF_FORWARD(heif_image_handle_get_ispe_height, 0, handle);
}

// Doing nothing is enough in the fallback: without the library no handle was ever given out.
void heif_image_handle_release(const heif_image_handle* handle) {
    TESSALY_HEIF_FORWARD(heif_image_handle_release, void(), handle);
}

void heif_image_release(const heif_image* image) {
    TESSALY_HEIF_FORWARD(heif_image_release, void(), image);
}

#undef TESSALY_HEIF_FORWARD
