// The inflate calls, resolved from zlib at the first one.
#include <zlib.h>

#include "Platform/System/SharedLibrary.h"

namespace {
constinit platform::SharedLibrary zlibLibrary("libz.so.1");
}  // namespace

int inflateInit2_(z_streamp stream, int windowBits, const char* version, int streamSize) {
    PLATFORM_FORWARD(zlibLibrary, inflateInit2_, stream, windowBits, version, streamSize);
}
int inflate(z_streamp stream, int flush) {
    PLATFORM_FORWARD(zlibLibrary, inflate, stream, flush);
}
int inflateEnd(z_streamp stream) {
    PLATFORM_FORWARD(zlibLibrary, inflateEnd, stream);
}
