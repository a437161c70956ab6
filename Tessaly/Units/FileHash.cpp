/*
 * Streams a file through a digest described by a small table of functions and returns the result
 * as hexadecimal text. Each named entry point keeps a digest state on its own stack and passes it
 * with its table to hashOfFileAtPath, which runs init, the updates and final in that order.
 * Content passes through in pieces of at most 4096 bytes, so memory use does not grow with the
 * file.
 */
#include "Tessaly/Units/FileHash.h"

#include <array>
#include <vector>

#include "Platform/Foundation/ContentRead.h"
#include "Platform/Foundation/Digest.h"

namespace tessaly {

std::string FileHash::md5HashOfFileAtPath(const std::string& filePath) {
    platform::CC_MD5_CTX state;
    // Lambdas without captures convert to the plain function pointers of the context, so the state
    // has to travel through the void pointer.
    FileHashComputationContext context{
        [](void* s) { return platform::CC_MD5_Init(static_cast<platform::CC_MD5_CTX*>(s)); },
        [](void* s, const void* data, std::uint32_t length) {
            return platform::CC_MD5_Update(static_cast<platform::CC_MD5_CTX*>(s), data, length);
        },
        [](unsigned char* md, void* s) {
            return platform::CC_MD5_Final(md, static_cast<platform::CC_MD5_CTX*>(s));
        },
        platform::CC_MD5_DIGEST_LENGTH, &state};
    return hashOfFileAtPath(filePath, &context);
}

std::string FileHash::SHA512HashOfFileAtPath(const std::string& filePath) {
    platform::CC_SHA512_CTX state;
    FileHashComputationContext context{
        [](void* s) { return platform::CC_SHA512_Init(static_cast<platform::CC_SHA512_CTX*>(s)); },
        [](void* s, const void* data, std::uint32_t length) {
            return platform::CC_SHA512_Update(static_cast<platform::CC_SHA512_CTX*>(s), data,
                                              length);
        },
        [](unsigned char* md, void* s) {
            return platform::CC_SHA512_Final(md, static_cast<platform::CC_SHA512_CTX*>(s));
        },
        platform::CC_SHA512_DIGEST_LENGTH, &state};
    return hashOfFileAtPath(filePath, &context);
}

std::string FileHash::hashOfFileAtPath(const std::string& filePath,
                                       FileHashComputationContext* context) {
    if (!context || !context->initFunction || !context->updateFunction || !context->finalFunction ||
        context->digestLength == 0)
        return "";
    auto opened = platform::ContentReader::open(filePath);
    if (!opened) return "";
    platform::ContentReader& reader = **opened;
    context->initFunction(context->hashObjectPointer);
    std::array<unsigned char, chunkSize> buffer;
    bool ok = true;
    for (;;) {
        auto n = reader.read(buffer.data(), buffer.size());
        if (!n) {
            ok = false;
            break;
        }
        // Zero bytes mark the end of the file. An empty file stops here on the first pass and
        // still gets a digest, that of no bytes, not "".
        if (*n == 0) break;
        context->updateFunction(context->hashObjectPointer, buffer.data(),
                                static_cast<std::uint32_t>(*n));
    }
    // finalFunction is not told the size of this buffer, so digestLength must cover all it writes.
    // For MD5, 16 bytes become 32 digits.
    std::vector<unsigned char> md(context->digestLength);
    context->finalFunction(md.data(), context->hashObjectPointer);
    // After a failed read the digest covers only the part before it and would pass for that of a
    // shorter file, so it is dropped.
    if (!ok) return "";
    return platform::hexLower(md.data(), md.size());
}

}  // namespace tessaly
