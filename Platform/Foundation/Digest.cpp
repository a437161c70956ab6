/*
 * Computes MD5 and SHA-512 digests, at once or piece by piece, through the function table of
 * crypto_library. The streams hold the running state; finish() gives the digest and starts the
 * state afresh, so one stream can serve several messages in turn. The CC_ functions are a thin
 * C-style layer over the same streams and need Init before Update or Final. A failing library call
 * ends the process, so no caller is handed a wrong digest.
 */
#include "Platform/Foundation/Digest.h"

#include "Platform/Libraries/CryptoLibrary.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace platform {
namespace {

const crypto_library::Functions& crypto() {
    return crypto_library::functions();
}

using crypto_library::Context;

// The digests never fail for lack of input; a context that cannot be made is out of memory.
Context newContext(const EVP_MD* md) {
    Context c(crypto().contextNew());
    if (!c || crypto().digestInit(c.get(), md, nullptr) != 1) std::abort();
    return c;
}

template <size_t N>
std::array<std::uint8_t, N> finishContext(EVP_MD_CTX* c) {
    // N must be the digest's own length, 64 for SHA-512; any other length reported by the library
    // aborts.
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (crypto().digestFinal(c, out.data(), &length) != 1 || length != N) std::abort();
    return out;
}

template <size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
    Context c = newContext(md);
    if (crypto().digestUpdate(c.get(), bytes.data(), bytes.size()) != 1) std::abort();
    return finishContext<N>(c.get());
}

// Each byte gives two digits, high half first: 0xAF has 10 above and 15 below, so it becomes "af"
// or "AF" depending on the digits passed in.
std::string hex(const std::uint8_t* bytes, size_t count, const char* digits) {
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 16> md5Digest(std::string_view bytes) {
    MD5Stream stream;
    // An empty view may carry a null pointer; update() returns early on size 0, so that pointer
    // does not reach the library.
    stream.update(bytes.data(), bytes.size());
    return stream.finish();
}

std::array<std::uint8_t, 64> sha512Digest(std::string_view bytes) {
    return digest<64>(crypto().sha512(), bytes);
}

std::string hexLower(const std::uint8_t* bytes, size_t count) {
    return hex(bytes, count, "0123456789abcdef");
}

std::string hexUpper(const std::uint8_t* bytes, size_t count) {
    return hex(bytes, count, "0123456789ABCDEF");
}

// The state is a plain member, initialised here and copied with the Impl.
struct MD5Stream::Impl {
    Impl() {
        if (crypto().md5Init(&state) != 1) std::abort();
    }
    crypto_library::MD5State state;
};

MD5Stream::MD5Stream() : impl_(std::make_unique<Impl>()) {}
// Copies the running state, so both streams go on separately from the same point: a common
// beginning can be hashed once and then finished in different ways.
MD5Stream::MD5Stream(const MD5Stream& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
MD5Stream::~MD5Stream() = default;

void MD5Stream::update(const void* data, size_t size) {
    if (size == 0) return;
    if (crypto().md5Update(&impl_->state, data, size) != 1) std::abort();
}

// The stream starts over after finish.
std::array<std::uint8_t, 16> MD5Stream::finish() {
    std::array<std::uint8_t, 16> out{};
    // Final uses up the state, so Init must follow it before the next update.
    if (crypto().md5Final(out.data(), &impl_->state) != 1 || crypto().md5Init(&impl_->state) != 1)
        std::abort();
    return out;
}

struct SHA512Stream::Impl {
    Context context = newContext(crypto().sha512());
};

SHA512Stream::SHA512Stream() : impl_(std::make_unique<Impl>()) {}
SHA512Stream::~SHA512Stream() = default;

void SHA512Stream::update(const void* data, size_t size) {
    if (size == 0) return;
    if (crypto().digestUpdate(impl_->context.get(), data, size) != 1) std::abort();
}

std::array<std::uint8_t, 64> SHA512Stream::finish() {
    auto out = finishContext<64>(impl_->context.get());
    // The same context is set up again, which spares making a new one for the next message.
    if (crypto().digestInit(impl_->context.get(), crypto().sha512(), nullptr) != 1) std::abort();
    return out;
}

namespace {

// Context is the template's own parameter here, one of the CC_ context structs. Calling Init again
// drops an unfinished message and starts a new one.
template <class Stream, class Context>
int init(Context* c) {
    c->stream = std::make_unique<Stream>();
    return 1;
}

template <class Context>
int update(Context* c, const void* data, CC_LONG length) {
    if (!c->stream) std::abort();  // Update before Init
    c->stream->update(data, length);
    return 1;
}

template <class Context>
int final(unsigned char* md, Context* c) {
    if (!c->stream) std::abort();
    // The stream stays in the context and has started over, so a further Update begins a new
    // message even without Init. The buffer md must have room for the whole digest: 16 bytes for
    // MD5, 64 for SHA-512.
    auto out = c->stream->finish();
    std::copy(out.begin(), out.end(), md);
    return 1;
}

}  // namespace

// These wrappers return 1 whenever they return, because failures abort further down; the result
// carries no news for the caller.
int CC_MD5_Init(CC_MD5_CTX* c) {
    return init<MD5Stream>(c);
}
int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG length) {
    return update(c, data, length);
}
int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c) {
    return final(md, c);
}
int CC_SHA512_Init(CC_SHA512_CTX* c) {
    return init<SHA512Stream>(c);
}
int CC_SHA512_Update(CC_SHA512_CTX* c, const void* data, CC_LONG length) {
    return update(c, data, length);
}
int CC_SHA512_Final(unsigned char* md, CC_SHA512_CTX* c) {
    return final(md, c);
}

}  // namespace platform
