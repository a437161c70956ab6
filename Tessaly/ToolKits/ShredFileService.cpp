#include "Tessaly/ToolKits/ShredFileService.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SecureOverwrite.h"

namespace tessaly {
namespace {

using platform::OverwriteFile;
using Int64 = platform::Int64;

// Bytes handed to one write or read call; a multiple of the block length, so that a buffer of
// repeated blocks lines up with the file's blocks. Small enough that a small file does not pay
// more for faulting in the buffer's pages than for its writes; the call count per pass stays
// small beside the writes' own cost.
constexpr Int64 chunkLength = 1 << 16;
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

    // Eight bytes per draw, lowest first; a byte of 255 becomes 0 (x % 255), in a second
    // loop the compiler turns into vector code.
    void fill(unsigned char* out, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t x = littleEndian(next());
            std::memcpy(out + i, &x, 8);
        }
        if (i < n) {
            const std::uint64_t x = littleEndian(next());
            std::memcpy(out + i, &x, n - i);
        }
        for (size_t j = 0; j < n; ++j) out[j] = out[j] == 255 ? 0 : out[j];
    }

  private:
    static std::uint64_t littleEndian(std::uint64_t x) {
        if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x);
        return x;
    }
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// The file as the walk of a shredded folder listed it (its URL's facts): each open must find that
// file. A file the user named has none and is taken as it is.
std::optional<platform::ScanRecord> listedRecord(const platform::URL& url) {
    if (!url.resourceCache()) return std::nullopt;
    return platform::scanRecordOf(*url.resourceCache());
}

// One pass: open in place, let writeBytes cover the file, then sync and close, both checked.
// writeBytes returns false with the text of its failure.
template <class WriteBytes>
bool runPass(const platform::URL& data, int fill, const ShredFileService::ErrorText& errorStr,
             ShredFileService::ShredResult& shredResult, WriteBytes&& writeBytes) {
    const auto listed = listedRecord(data);
    auto file =
        OverwriteFile::open(data.path(), OverwriteFile::Access::write, listed ? &*listed : nullptr);
    if (!file) return fail(errorStr, shredResult, "fopen " + std::to_string(file.errorNumber()));
    std::string message;
    if (!writeBytes(*file, message)) return fail(errorStr, shredResult, message);
    // Without the sync the passes could still sit in memory when the file is removed.
    if (auto synced = file->syncData(); !synced)
        return fail(errorStr, shredResult, numbered(fill, "fdatasync", synced.errorNumber()));
    if (auto closed = file->close(); !closed)
        return fail(errorStr, shredResult, numbered(fill, "fclose", closed.errorNumber()));
    return true;
}

}  // namespace

ShredFileService::ShredFileService(platform::URL url) : shredPath_(std::move(url)) {}

unsigned char* ShredFileService::buffer(size_t n) {
    if (bufferLength_ < n) {
        buffer_ = std::make_unique_for_overwrite<unsigned char[]>(n);
        bufferLength_ = n;
    }
    return buffer_.get();
}

ShredFileService::ShredResult ShredFileService::shredFile() {
    ShredResult shredResult;
    auto errorStr = std::make_shared<std::string>();
    bool success = false;
    const auto sized = platform::itemSizeWithoutFollowing(shredPath_.path());
    const Int64 size = sized ? *sized : 0;
    if (!sized) {
        errorStr->append("stat " + std::to_string(sized.errorNumber()));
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
            const size_t length =
                static_cast<size_t>(std::clamp<Int64>(total_size, 0, chunkLength));
            unsigned char* bytes = buffer(length);
            if (!writeRandom) std::memset(bytes, asciiNumber, length);
            PassRandom random;
            for (Int64 offset = 0; offset < total_size;) {
                size_t n = static_cast<size_t>(std::min(chunkLength, total_size - offset));
                if (writeRandom) random.fill(bytes, n);
                if (auto written = file.writeAll(offset, bytes, n); !written) {
                    message = numbered(asciiNumber, "fwrite-1", written.errorNumber());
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
            const size_t length = static_cast<size_t>(std::min(blockBytes, chunkLength));
            unsigned char* bytes = buffer(length);
            for (size_t at = 0; at < length; at += blockLength)
                std::memcpy(bytes + at, block, blockLength);
            for (Int64 offset = 0; offset < blockBytes;) {
                size_t n = static_cast<size_t>(std::min(chunkLength, blockBytes - offset));
                if (auto written = file.writeAll(offset, bytes, n); !written) {
                    message = numbered(asciiNumber, "fwrite-1", written.errorNumber());
                    return false;
                }
                offset += static_cast<Int64>(n);
            }
            if (tailLength > 0) {
                std::vector<unsigned char> tail(static_cast<size_t>(tailLength), tailByte);
                if (auto written = file.writeAll(blockBytes, tail.data(), tail.size()); !written) {
                    message = numbered(asciiNumber, "fwrite-2", written.errorNumber());
                    return false;
                }
            }
            return true;
        });
}

bool ShredFileService::verificationData(const platform::URL& /*data*/,
                                        Int32 verificationAsciiNumber, const ErrorText& errorStr,
                                        ShredResult& shredResult) {
    const auto listed = listedRecord(shredPath_);
    auto file = OverwriteFile::open(shredPath_.path(), OverwriteFile::Access::read,
                                    listed ? &*listed : nullptr);
    if (!file) return fail(errorStr, shredResult, "fopen r " + std::to_string(file.errorNumber()));
    // The passes' buffer, unless the file has grown past it since.
    const size_t length = static_cast<size_t>(std::clamp<Int64>(file->size(), 4096, chunkLength));
    unsigned char* bytes = buffer(length);
    // A value that is no byte matches nothing; otherwise each chunk is compared a page of the
    // expected byte at a time.
    const bool isByte = verificationAsciiNumber >= 0 && verificationAsciiNumber <= 255;
    unsigned char expected[4096];
    std::memset(expected, isByte ? verificationAsciiNumber : 0, sizeof expected);
    for (Int64 offset = 0;;) {
        auto got = file->read(offset, bytes, length);
        if (!got) return fail(errorStr, shredResult, "Verification Data Fail!");
        const auto n = static_cast<ssize_t>(*got);
        if (n == 0) break;
        if (!isByte) return fail(errorStr, shredResult, "Verification Data Fail!");
        for (size_t at = 0; at < static_cast<size_t>(n); at += sizeof expected) {
            const size_t k = std::min(sizeof expected, static_cast<size_t>(n) - at);
            if (std::memcmp(bytes + at, expected, k) != 0)
                return fail(errorStr, shredResult, "Verification Data Fail!");
        }
        offset += n;
    }
    (void)file->close();  // read only: nothing of ours is lost on a failed close
    return true;
}

}  // namespace tessaly
