#pragma once
// MD5 and SHA-512 (OpenSSL), whole and streamed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

std::array<std::uint8_t, 16> md5Digest(std::string_view bytes);     // CC_MD5
std::array<std::uint8_t, 64> sha512Digest(std::string_view bytes);  // CC_SHA512
std::string hexLower(const std::uint8_t* bytes, size_t count);      // "%02x" per byte
std::string hexUpper(const std::uint8_t* bytes, size_t count);

class MD5Stream {
  public:
    MD5Stream();
    // A stream that goes on from where `other` is: equal content read so far is digested once.
    MD5Stream(const MD5Stream& other);
    MD5Stream& operator=(const MD5Stream&) = delete;
    ~MD5Stream();
    void update(const void* data, size_t size);
    std::array<std::uint8_t, 16> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SHA512Stream {
  public:
    SHA512Stream();
    ~SHA512Stream();
    void update(const void* data, size_t size);
    std::array<std::uint8_t, 64> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The platform's streamed digest calls over the streams above. A state is started by its Init
// and may be started again after Final; each call returns 1.
using CC_LONG = std::uint32_t;
inline constexpr size_t CC_MD5_DIGEST_LENGTH = 16;
inline constexpr size_t CC_SHA512_DIGEST_LENGTH = 64;
struct CC_MD5_CTX {
    std::unique_ptr<MD5Stream> stream;
};
struct CC_SHA512_CTX {
    std::unique_ptr<SHA512Stream> stream;
};
int CC_MD5_Init(CC_MD5_CTX* c);
int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG length);
int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c);
int CC_SHA512_Init(CC_SHA512_CTX* c);
int CC_SHA512_Update(CC_SHA512_CTX* c, const void* data, CC_LONG length);
int CC_SHA512_Final(unsigned char* md, CC_SHA512_CTX* c);

}  // namespace platform
