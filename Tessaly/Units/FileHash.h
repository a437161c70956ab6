#pragma once
// MD5 and SHA-512 digests of a file as lower-case hexadecimal text, for the application. No
// instances, no state, no stop test; "" whenever the file cannot be read to its end. Only
// regular files are read (a FIFO or a link to a device is never opened).

#include <cstdint>
#include <string>

namespace tessaly {

// Which digest hashOfFileAtPath computes: three functions over the caller's digest state.
struct FileHashComputationContext {
    int (*initFunction)(void* hashObjectPointer);
    int (*updateFunction)(void* hashObjectPointer, const void* data, std::uint32_t length);
    int (*finalFunction)(unsigned char* md, void* hashObjectPointer);
    std::uint64_t digestLength;  // bytes: 16 for MD5, 64 for SHA-512
    void* hashObjectPointer;
};

class FileHash {
  public:
    FileHash() = delete;

    static constexpr size_t chunkSize = 4096;

    static std::string md5HashOfFileAtPath(const std::string& filePath);
    static std::string SHA512HashOfFileAtPath(const std::string& filePath);
    static std::string hashOfFileAtPath(const std::string& filePath,
                                        FileHashComputationContext* context);
};

}  // namespace tessaly
