// The JPEG, PNG and WebP calls the decoder and encoder make, each resolved from its library at
// its first call: only picture work loads the codecs.
#include <cstdio>  // before the JPEG header, which uses FILE
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "Platform/System/SharedLibrary.h"

namespace {
// Two steps, because # does not expand its operand: with one macro the library name would end in
// the text JPEG_LIB_VERSION instead of its number.
#define TESSALY_STRING2(x) #x
#define TESSALY_STRING(x) TESSALY_STRING2(x)
// constinit makes these objects ready before any dynamic initialisation, so static constructors
// elsewhere may already use them. The JPEG and PNG names take their numbers from the headers
// compiled against, which ties the struct layouts used here to the library that is loaded.
constinit platform::SharedLibrary jpegLibrary("libjpeg.so." TESSALY_STRING(JPEG_LIB_VERSION));
constinit platform::SharedLibrary pngLibrary("libpng" TESSALY_STRING(
    PNG_LIBPNG_VER_DLLNUM) ".so." TESSALY_STRING(PNG_LIBPNG_VER_DLLNUM));
// This number is written out rather than taken from a header, so it has to be changed by hand if
// the WebP headers move to another ABI.
constinit platform::SharedLibrary webpLibrary("libwebp.so.7");
#undef TESSALY_STRING
#undef TESSALY_STRING2
}  // namespace

// The functions below define the names and signatures the codec headers declare, so ordinary calls
// to them arrive here. Those that return a value have no return statement of their own: the macro
// has to supply it. The arguments must repeat the parameters in order.
#define JPEG_FORWARD(name, ...) PLATFORM_FORWARD(jpegLibrary, name, __VA_ARGS__)
#define PNG_FORWARD(name, ...) PLATFORM_FORWARD(pngLibrary, name, __VA_ARGS__)
#define WEBP_FORWARD(name, ...) PLATFORM_FORWARD(webpLibrary, name, __VA_ARGS__)

// The first libjpeg function encodeJPEG calls, so encoding a JPEG in a fresh process loads the
// library here, before its setjmp is in place.
struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* errors) {
    JPEG_FORWARD(jpeg_std_error, errors);
}
// Callers write jpeg_create_compress, a header macro that adds the version and struct size. The
// library compares both with its own and reports a mismatch through error_exit, so the error
// manager must be installed first.
void jpeg_CreateCompress(j_compress_ptr info, int version, size_t size) {
    JPEG_FORWARD(jpeg_CreateCompress, info, version, size);
}
void jpeg_CreateDecompress(j_decompress_ptr info, int version, size_t size) {
    JPEG_FORWARD(jpeg_CreateDecompress, info, version, size);
}
void jpeg_destroy_compress(j_compress_ptr info) {
    JPEG_FORWARD(jpeg_destroy_compress, info);
}
void jpeg_destroy_decompress(j_decompress_ptr info) {
    JPEG_FORWARD(jpeg_destroy_decompress, info);
}
void jpeg_stdio_src(j_decompress_ptr info, FILE* file) {
    JPEG_FORWARD(jpeg_stdio_src, info, file);
}
// The bytes are read in place, not copied, and must outlive the decompression.
void jpeg_mem_src(j_decompress_ptr info, const unsigned char* bytes, unsigned long size) {
    JPEG_FORWARD(jpeg_mem_src, info, bytes, size);
}
// The library keeps both pointers and writes through them later, so the variables they point to
// must live until compression has finished.
void jpeg_mem_dest(j_compress_ptr info, unsigned char** bytes, unsigned long* size) {
    JPEG_FORWARD(jpeg_mem_dest, info, bytes, size);
}
// Takes effect for markers met afterwards, so it belongs before jpeg_read_header.
void jpeg_save_markers(j_decompress_ptr info, int marker, unsigned int limit) {
    JPEG_FORWARD(jpeg_save_markers, info, marker, limit);
}
int jpeg_read_header(j_decompress_ptr info, boolean requireImage) {
    JPEG_FORWARD(jpeg_read_header, info, requireImage);
}
// Gives the output size for the scaling chosen, without starting to decode; the header must have
// been read.
void jpeg_calc_output_dimensions(j_decompress_ptr info) {
    JPEG_FORWARD(jpeg_calc_output_dimensions, info);
}
boolean jpeg_has_multiple_scans(j_decompress_ptr info) {
    JPEG_FORWARD(jpeg_has_multiple_scans, info);
}
boolean jpeg_start_decompress(j_decompress_ptr info) {
    JPEG_FORWARD(jpeg_start_decompress, info);
}
// May return fewer lines than asked for, so callers have to go by the result or by
// output_scanline.
JDIMENSION jpeg_read_scanlines(j_decompress_ptr info, JSAMPARRAY lines, JDIMENSION most) {
    JPEG_FORWARD(jpeg_read_scanlines, info, lines, most);
}
boolean jpeg_finish_decompress(j_decompress_ptr info) {
    JPEG_FORWARD(jpeg_finish_decompress, info);
}
void jpeg_set_defaults(j_compress_ptr info) {
    JPEG_FORWARD(jpeg_set_defaults, info);
}
// forceBaseline limits the quantisation entries to 255, which baseline JPEG needs at low
// qualities.
void jpeg_set_quality(j_compress_ptr info, int quality, boolean forceBaseline) {
    JPEG_FORWARD(jpeg_set_quality, info, quality, forceBaseline);
}
void jpeg_simple_progression(j_compress_ptr info) {
    JPEG_FORWARD(jpeg_simple_progression, info);
}
void jpeg_start_compress(j_compress_ptr info, boolean writeAllTables) {
    JPEG_FORWARD(jpeg_start_compress, info, writeAllTables);
}
JDIMENSION jpeg_write_scanlines(j_compress_ptr info, JSAMPARRAY lines, JDIMENSION count) {
    JPEG_FORWARD(jpeg_write_scanlines, info, lines, count);
}
void jpeg_finish_compress(j_compress_ptr info) {
    JPEG_FORWARD(jpeg_finish_compress, info);
}

// Returns null when the version string does not suit the loaded library or memory runs out.
png_structp png_create_read_struct(png_const_charp version, png_voidp errorContext,
                                   png_error_ptr onError, png_error_ptr onWarning) {
    PNG_FORWARD(png_create_read_struct, version, errorContext, onError, onWarning);
}
png_infop png_create_info_struct(png_const_structrp png) {
    PNG_FORWARD(png_create_info_struct, png);
}
void png_destroy_read_struct(png_structpp png, png_infopp info, png_infopp endInfo) {
    PNG_FORWARD(png_destroy_read_struct, png, info, endInfo);
}
// The png_jmpbuf macro expands to this call. Only the address of the buffer passes through here;
// setjmp itself runs in the caller's frame, which must still be active when an error jumps back.
jmp_buf* png_set_longjmp_fn(png_structrp png, png_longjmp_ptr jump, size_t size) {
    PNG_FORWARD(png_set_longjmp_fn, png, jump, size);
}
// Written out because the header declares it as not returning, which a forwarder that returns
// would break. The address is looked up once, at the first call. The jump passes over this frame,
// so it must hold no object with a destructor.
void png_longjmp(png_const_structrp png, int value) {
    static const auto function =
        reinterpret_cast<decltype(&png_longjmp)>(pngLibrary.required("png_longjmp"));
    function(png, value);
    std::abort();  // it does not return
}
png_voidp png_get_error_ptr(png_const_structrp png) {
    PNG_FORWARD(png_get_error_ptr, png);
}
void png_set_chunk_malloc_max(png_structrp png, png_alloc_size_t most) {
    PNG_FORWARD(png_set_chunk_malloc_max, png, most);
}
void png_init_io(png_structrp png, png_FILE_p file) {
    PNG_FORWARD(png_init_io, png, file);
}
void png_read_info(png_structrp png, png_inforp info) {
    PNG_FORWARD(png_read_info, png, info);
}
png_uint_32 png_get_IHDR(png_const_structrp png, png_const_inforp info, png_uint_32* width,
                         png_uint_32* height, int* bitDepth, int* colorType, int* interlace,
                         int* compression, int* filter) {
    PNG_FORWARD(png_get_IHDR, png, info, width, height, bitDepth, colorType, interlace,
                compression, filter);
}
// After png_read_update_info this is the row size with the requested conversions applied, the one
// to allocate by.
size_t png_get_rowbytes(png_const_structrp png, png_const_inforp info) {
    PNG_FORWARD(png_get_rowbytes, png, info);
}
// This and the other conversion setters below must be called after png_read_info and before
// png_read_update_info, which fixes the row format.
void png_set_expand(png_structrp png) {
    PNG_FORWARD(png_set_expand, png);
}
void png_set_gray_to_rgb(png_structrp png) {
    PNG_FORWARD(png_set_gray_to_rgb, png);
}
void png_set_scale_16(png_structrp png) {
    PNG_FORWARD(png_set_scale_16, png);
}
void png_set_add_alpha(png_structrp png, png_uint_32 filler, int flags) {
    PNG_FORWARD(png_set_add_alpha, png, filler, flags);
}
void png_set_alpha_mode(png_structrp png, int mode, double gamma) {
    PNG_FORWARD(png_set_alpha_mode, png, mode, gamma);
}
// Returns the number of passes over the rows: 7 for an Adam7 file, 1 otherwise.
int png_set_interlace_handling(png_structrp png) {
    PNG_FORWARD(png_set_interlace_handling, png);
}
void png_read_update_info(png_structrp png, png_inforp info) {
    PNG_FORWARD(png_read_update_info, png, info);
}
void png_read_row(png_structrp png, png_bytep row, png_bytep displayRow) {
    PNG_FORWARD(png_read_row, png, row, displayRow);
}
void png_read_image(png_structrp png, png_bytepp rows) {
    PNG_FORWARD(png_read_image, png, rows);
}
void png_read_end(png_structrp png, png_inforp info) {
    PNG_FORWARD(png_read_end, png, info);
}
// Success leaves read state attached to image, which png_image_finish_read releases; a caller that
// stops in between must call png_image_free.
int png_image_begin_read_from_memory(png_imagep image, png_const_voidp bytes, size_t size) {
    PNG_FORWARD(png_image_begin_read_from_memory, image, bytes, size);
}
int png_image_finish_read(png_imagep image, png_const_colorp background, void* buffer,
                          png_int_32 stride, void* colormap) {
    PNG_FORWARD(png_image_finish_read, image, background, buffer, stride, colormap);
}
// encodePNG comes through here twice per picture, first with null memory for the size and then to
// write.
int png_image_write_to_memory(png_imagep image, void* memory, png_alloc_size_t* PNG_RESTRICT size,
                              int convertTo8Bit, const void* buffer, png_int_32 stride,
                              const void* colormap) {
    PNG_FORWARD(png_image_write_to_memory, image, memory, size, convertTo8Bit, buffer, stride,
                colormap);
}
void png_image_free(png_imagep image) {
    PNG_FORWARD(png_image_free, image);
}

// The public WebPInitDecoderConfig is an inline header function that passes its ABI version to
// this one, so the Internal name is what needs defining. The same holds for WebPGetFeatures below.
// A result of 0 means the versions do not match.
int WebPInitDecoderConfigInternal(WebPDecoderConfig* config, int version) {
    WEBP_FORWARD(WebPInitDecoderConfigInternal, config, version);
}
VP8StatusCode WebPGetFeaturesInternal(const uint8_t* bytes, size_t size,
                                      WebPBitstreamFeatures* features, int version) {
    WEBP_FORWARD(WebPGetFeaturesInternal, bytes, size, features, version);
}
VP8StatusCode WebPDecode(const uint8_t* bytes, size_t size, WebPDecoderConfig* config) {
    WEBP_FORWARD(WebPDecode, bytes, size, config);
}
// Releases pixel memory that the library allocated; a buffer supplied by the caller is left alone.
void WebPFreeDecBuffer(WebPDecBuffer* buffer) {
    WEBP_FORWARD(WebPFreeDecBuffer, buffer);
}
// Returns 0 on failure. On success output is owned by the caller and has to go back through
// WebPFree, which resolves from the same library and so matches its allocator.
size_t WebPEncodeRGBA(const uint8_t* rgba, int width, int height, int stride, float quality,
                      uint8_t** output) {
    WEBP_FORWARD(WebPEncodeRGBA, rgba, width, height, stride, quality, output);
}
size_t WebPEncodeLosslessRGBA(const uint8_t* rgba, int width, int height, int stride,
                              uint8_t** output) {
    WEBP_FORWARD(WebPEncodeLosslessRGBA, rgba, width, height, stride, output);
}
void WebPFree(void* pointer) {
    WEBP_FORWARD(WebPFree, pointer);
}

#undef JPEG_FORWARD
#undef PNG_FORWARD
#undef WEBP_FORWARD
