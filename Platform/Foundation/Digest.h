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

}  // namespace platform
