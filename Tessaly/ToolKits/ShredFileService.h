#pragma once
// Overwrites the content of one file three times (every byte 0xFF, pseudo-random bytes, every
// byte zero), reads it back to check that every byte is zero, and reports the outcome. The file
// keeps its length and is not deleted; the caller removes it afterwards. One object serves one
// file and is used once.
//
// Each pass writes over the file's existing bytes in place (never cut to length zero first, never
// through a symlink at the end of the path, never anything but a regular file) and is synced to
// the storage before the next one starts.

#include <map>
#include <memory>
#include <string>

#include "Platform/Base/Types.h"
#include "Platform/Foundation/URL.h"

namespace tessaly {

class ShredFileService {
  public:
    using Int32 = platform::Int32;
    using Int64 = platform::Int64;
    using UInt8 = platform::UInt8;
    // The error text: one object, shared by the result dictionary that holds it.
    using ErrorText = std::shared_ptr<std::string>;
    // Exactly one key after shredFile: "TRUE" (empty text) or "FALSE" (the failing step's text).
    using ShredResult = std::map<std::string, ErrorText>;

    // Below this many bytes a pass fills every byte on its own (each random byte drawn
    // separately); from it on, a pass repeats one block pattern and one tail byte.
    static constexpr Int64 threshold = 26214400;
    static constexpr Int64 blockLength = 256;

    explicit ShredFileService(platform::URL url);

    const platform::URL& shredPath() const { return shredPath_; }

    // The whole procedure on shredPath.
    ShredResult shredFile();

    // One pass, each byte filled on its own: asciiNumber, or with writeRandom a value modulo 255
    // from a generator the pass seeds from rand().
    bool writeData(const platform::URL& data, UInt8 asciiNumber, const ErrorText& errorStr,
                   ShredResult& shredResult, Int64 total_size, bool writeRandom);
    // One pass in 256-byte blocks: every block carries the same 256 bytes and every tail byte
    // is the same one (asciiNumber, or 257 values of rand() % 255 with writeRandom).
    bool bigFileWriteData(const platform::URL& data, UInt8 asciiNumber, const ErrorText& errorStr,
                          ShredResult& shredResult, Int64 total_size, bool writeRandom);
    // Reads shredPath to its end; every byte must equal verificationAsciiNumber.
    bool verificationData(const platform::URL& data, Int32 verificationAsciiNumber,
                          const ErrorText& errorStr, ShredResult& shredResult);

  private:
    // The one buffer of this file's passes and its read-back, at least n bytes long (contents
    // unspecified). Allocated once per file: a fresh megabyte per pass costs more in page
    // faults than a small file's writes.
    unsigned char* buffer(size_t n);

    platform::URL shredPath_;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t bufferLength_ = 0;
};

}  // namespace tessaly
