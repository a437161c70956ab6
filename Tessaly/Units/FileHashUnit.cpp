#include "Tessaly/Units/FileHashUnit.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Platform/Foundation/Digest.h"

namespace tessaly {
namespace {

constexpr platform::Int kSuspend = 2;

// Reused by every digest on this thread: no context allocation per file.
platform::MD5Stream& threadStream() {
    thread_local platform::MD5Stream stream;
    return stream;
}

constexpr size_t kChunksPerRead = 16;

std::vector<unsigned char>& threadBuffer() {
    thread_local std::vector<unsigned char> buffer(kChunksPerRead * FileHashUnit::chunkSize);
    return buffer;
}

}  // namespace

FileHashUnit& FileHashUnit::shard() {
    static FileHashUnit instance;
    return instance;
}

std::optional<std::string> FileHashUnit::hashFile(const std::string& path) {
    return digestFile(path).md5;
}

FileHashUnit::Digest FileHashUnit::digestFile(const std::string& path, platform::Int64 prefix) {
    return digestFile(path, prefix, [this] { return scanState() == kSuspend; });
}

FileHashUnit::Digest FileHashUnit::digestFile(const std::string& path, platform::Int64 prefix,
                                              const StopTest& stopped) {
    Digest result;
    if (stopped()) {
        result.stopped = true;
        return result;
    }
    auto reader = platform::ContentReader::open(path, prefix < 0);
    if (!reader) {
        result.error = reader.errorNumber();
        result.notRegular = platform::ContentReader::isRefusal(result.error);
        return result;
    }
    return digestReader(**reader, prefix, stopped);
}

FileHashUnit::Digest FileHashUnit::digestReader(platform::ContentReader& reader,
                                                platform::Int64 prefix, const StopTest& stopped) {
    Digest result;
    result.size = reader.size();
    result.identity = reader.identity();
    result.modifiedNanos = reader.modifiedNanos();
    result.record = reader.record();
    platform::ContentReader* const source = &reader;

    // Read in runs of chunks and hashed chunk by chunk: the stop flag is still tested before
    // every chunk, but a large file costs a sixteenth of the reads.
    std::vector<unsigned char>& buffer = threadBuffer();
    platform::MD5Stream& stream = threadStream();
    platform::Int64 left = prefix;
    size_t have = 0, at = 0;
    for (;;) {
        if (stopped()) {
            stream.finish();  // start the next digest clean
            result.stopped = true;
            return result;
        }
        if (at == have) {
            size_t want = buffer.size();
            if (prefix >= 0) {
                if (left <= 0) break;
                if (static_cast<platform::Int64>(want) > left) want = static_cast<size_t>(left);
            }
            auto n = source->read(buffer.data(), want);
            if (!n) {
                result.error = n.errorNumber();
                stream.finish();
                return result;
            }
            if (*n == 0) break;
            have = *n;
            at = 0;
            if (prefix >= 0) left -= static_cast<platform::Int64>(*n);
        }
        const size_t piece = std::min(chunkSize, have - at);
        stream.update(buffer.data() + at, piece);
        at += piece;
    }
    auto bytes = stream.finish();
    // What was read is the file's content only if nothing wrote to it meanwhile.
    if (!reader.unchangedSinceOpen()) {
        result.changed = true;
        result.error = ESTALE;
        return result;
    }
    result.md5 = platform::hexLower(bytes.data(), bytes.size());
    return result;
}

}  // namespace tessaly
