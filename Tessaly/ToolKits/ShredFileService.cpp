#include "Tessaly/ToolKits/ShredFileService.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Foundation/SecureOverwrite.h"

namespace tessaly {
namespace {

using platform::OverwriteFile;
using Int64 = platform::Int64;

// Bytes handed to one write or read call; a multiple of the block length, so that a buffer of
// repeated blocks lines up with the file's blocks.
constexpr Int64 chunkLength = 1 << 20;
static_assert(chunkLength % ShredFileService::blockLength == 0);

bool fail(const ShredFileService::ErrorText& errorStr, ShredFileService::ShredResult& shredResult,
          const std::string& message) {
    errorStr->append(message);
    shredResult["FALSE"] = errorStr;
    return false;
}

std::string numbered(int fill, const char* what, int err) {
    return std::to_string(fill) + "-" + what + " " + std::to_string(err);
}

unsigned char randomByte() {
    return static_cast<unsigned char>(std::rand() % 255);
}

// The random bytes of one single-buffer pass. rand() takes a process-wide lock on every call,
// which serialises the passes of files shredded side by side and costs more than the writes;
// so the pass takes its seed from rand() and draws its bytes from a generator of its own
// (splitmix64). Each byte is still a value modulo 255, never 255.
class PassRandom {
  public:
    PassRandom()
        : state_((static_cast<std::uint64_t>(std::rand()) << 32) ^
                 static_cast<std::uint64_t>(std::rand())) {}

    void fill(unsigned char* out, size_t n) {
        while (n > 0) {
            std::uint64_t x = next();
            for (int i = 0; i < 8 && n > 0; ++i, --n, x >>= 8)
                *out++ = static_cast<unsigned char>((x & 0xFF) % 255);
        }
    }

  private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// One pass: open in place, let writeBytes cover the file, then sync and close, both checked.
// writeBytes returns false with the text of its failure.
template <class WriteBytes>
bool runPass(const platform::URL& data, int fill, const ShredFileService::ErrorText& errorStr,
             ShredFileService::ShredResult& shredResult, WriteBytes&& writeBytes) {
    int err = 0;
    auto file = OverwriteFile::open(data.path(), OverwriteFile::Access::write, &err);
    if (!file) return fail(errorStr, shredResult, "fopen " + std::to_string(err));
    std::string message;
    if (!writeBytes(*file, message)) return fail(errorStr, shredResult, message);
    // Without the sync the passes could still sit in memory when the file is removed.
    if (!file->syncData(&err)) return fail(errorStr, shredResult, numbered(fill, "fdatasync", err));
    if (!file->close(&err)) return fail(errorStr, shredResult, numbered(fill, "fclose", err));
    return true;
}

}  // namespace

ShredFileService::ShredFileService(platform::URL url) : shredPath_(std::move(url)) {}

ShredFileService::ShredResult ShredFileService::shredFile() {
    ShredResult shredResult;
    auto errorStr = std::make_shared<std::string>();
    bool success = false;
    Int64 size = 0;
    int err = 0;
    if (!platform::itemSizeWithoutFollowing(shredPath_.path(), &size, &err)) {
        errorStr->append("stat " + std::to_string(err));
    } else if (size < 1) {
        errorStr->append("size error!");
    } else {
        auto pass = [&](UInt8 fill, bool random) {
            return size < threshold
                       ? writeData(shredPath_, fill, errorStr, shredResult, size, random)
                       : bigFileWriteData(shredPath_, fill, errorStr, shredResult, size, random);
        };
        if (pass(255, false) && pass(0, true) && pass(0, false))
            success = verificationData(shredPath_, 0, errorStr, shredResult);
    }
    if (!shredResult.count("TRUE") && !shredResult.count("FALSE"))
        shredResult[success ? "TRUE" : "FALSE"] = errorStr;
    return shredResult;
}

bool ShredFileService::writeData(const platform::URL& data, UInt8 asciiNumber,
                                 const ErrorText& errorStr, ShredResult& shredResult,
                                 Int64 total_size, bool writeRandom) {
    return runPass(
        data, asciiNumber, errorStr, shredResult, [&](OverwriteFile& file, std::string& message) {
            std::vector<unsigned char> buffer(
                static_cast<size_t>(std::clamp<Int64>(total_size, 0, chunkLength)), asciiNumber);
            PassRandom random;
            for (Int64 offset = 0; offset < total_size;) {
                size_t n = static_cast<size_t>(std::min(chunkLength, total_size - offset));
                if (writeRandom) random.fill(buffer.data(), n);
                int err = 0;
                if (!file.writeAll(offset, buffer.data(), n, &err)) {
                    message = numbered(asciiNumber, "fwrite-1", err);
                    return false;
                }
                offset += static_cast<Int64>(n);
            }
            return true;
        });
}

bool ShredFileService::bigFileWriteData(const platform::URL& data, UInt8 asciiNumber,
                                        const ErrorText& errorStr, ShredResult& shredResult,
                                        Int64 total_size, bool writeRandom) {
    const Int64 blockBytes = total_size / blockLength * blockLength;
    const Int64 tailLength = total_size % blockLength;
    unsigned char block[blockLength];
    if (writeRandom)
        std::generate_n(block, blockLength, randomByte);
    else
        std::memset(block, asciiNumber, sizeof block);
    const unsigned char tailByte = writeRandom ? randomByte() : asciiNumber;

    return runPass(
        data, asciiNumber, errorStr, shredResult, [&](OverwriteFile& file, std::string& message) {
            // The block pattern repeated over a large buffer: the same bytes as one write per
            // block, at a fraction of the calls.
            std::vector<unsigned char> buffer(
                static_cast<size_t>(std::min(blockBytes, chunkLength)));
            for (size_t at = 0; at < buffer.size(); at += blockLength)
                std::memcpy(buffer.data() + at, block, blockLength);
            int err = 0;
            for (Int64 offset = 0; offset < blockBytes;) {
                size_t n = static_cast<size_t>(std::min(chunkLength, blockBytes - offset));
                if (!file.writeAll(offset, buffer.data(), n, &err)) {
                    message = numbered(asciiNumber, "fwrite-1", err);
                    return false;
                }
                offset += static_cast<Int64>(n);
            }
            if (tailLength > 0) {
                std::vector<unsigned char> tail(static_cast<size_t>(tailLength), tailByte);
                if (!file.writeAll(blockBytes, tail.data(), tail.size(), &err)) {
                    message = numbered(asciiNumber, "fwrite-2", err);
                    return false;
                }
            }
            return true;
        });
}

bool ShredFileService::verificationData(const platform::URL& /*data*/,
                                        Int32 verificationAsciiNumber, const ErrorText& errorStr,
                                        ShredResult& shredResult) {
    int err = 0;
    auto file = OverwriteFile::open(shredPath_.path(), OverwriteFile::Access::read, &err);
    if (!file) return fail(errorStr, shredResult, "fopen r " + std::to_string(err));
    std::vector<unsigned char> buffer(static_cast<size_t>(chunkLength));
    // A value that is no byte matches nothing; otherwise whole chunks are compared at once.
    const bool isByte = verificationAsciiNumber >= 0 && verificationAsciiNumber <= 255;
    const std::vector<unsigned char> expected(
        buffer.size(), static_cast<unsigned char>(isByte ? verificationAsciiNumber : 0));
    for (Int64 offset = 0;;) {
        ssize_t n = file->read(offset, buffer.data(), buffer.size(), &err);
        if (n < 0) return fail(errorStr, shredResult, "Verification Data Fail!");
        if (n == 0) break;
        if (!isByte || std::memcmp(buffer.data(), expected.data(), static_cast<size_t>(n)) != 0)
            return fail(errorStr, shredResult, "Verification Data Fail!");
        offset += n;
    }
    file->close(nullptr);  // read only: nothing of ours is lost on a failed close
    return true;
}

}  // namespace tessaly
