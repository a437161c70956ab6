/*
 * Overwrites a file in place from one shared buffer and returns the code of the first step that
 * failed. The buffer is filled once, written at the offset of each whole block, refilled in part
 * for the tail, and then the data is synced. The buffer's lock is held to the end, so overwrites
 * run one after another.
 */
#include "Quorvex/ShredFile.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/Foundation/SecureOverwrite.h"

namespace quorvex {

namespace {

// One buffer for all overwrites, used by one at a time.
std::mutex& bufferMutex() {
    static std::mutex m;  // guards the random bytes (random_byte_ar)
    return m;
}

std::vector<unsigned char>& random_byte_ar() {
    static std::vector<unsigned char> buffer(kShredBufferSize);
    return buffer;
}

}  // namespace

int rand_byte() {
    return std::rand() % 256;
}

int shred_file(const std::string& path) {
    auto file =
        platform::OverwriteFile::openWithoutFollowing(path, platform::OverwriteFile::Access::write);
    if (!file) return kShredNotOpened;

    const platform::Int64 size = file->size();
    const auto block = static_cast<platform::Int64>(kShredBufferSize);
    // 2500000 bytes give 2 blocks and a tail of 402848; an empty file gives 0 and 0, leaving only
    // the sync and close.
    const platform::Int64 blocks = size / block;
    const auto tail = static_cast<size_t>(size % block);

    std::lock_guard lock(bufferMutex());
    auto& buffer = random_byte_ar();
    std::fputs("- - - - -\npass_count: 1\n", stdout);
    std::fflush(stdout);
    for (auto& b : buffer) b = static_cast<unsigned char>(rand_byte());
    int result = kShredDone;
    for (platform::Int64 i = 0; result == kShredDone && i < blocks; ++i)
        if (!file->writeAll(i * block, buffer.data(), buffer.size())) result = kShredBlockFailed;
    if (result == kShredDone && tail > 0) {
        for (size_t i = 0; i < tail; ++i) buffer[i] = static_cast<unsigned char>(rand_byte());
        if (!file->writeAll(blocks * block, buffer.data(), tail)) result = kShredTailFailed;
    }
    if (result == kShredDone && !file->syncData()) result = kShredSyncFailed;
    // close() stands first so that it runs after a failure too, without replacing the earlier
    // code.
    if (!file->close() && result == kShredDone) result = kShredSyncFailed;
    return result;
}

}  // namespace quorvex
