#pragma once
// One overwrite of a regular file with pseudo-random bytes, in place.

#include <string>

namespace quorvex {

inline constexpr size_t kShredBufferSize = 1048576;

// Results of shred_file.
inline constexpr int kShredDone = 1;          // the file was overwritten and synced
inline constexpr int kShredNotOpened = 0;     // not a regular file of one name, or not opened
inline constexpr int kShredBlockFailed = 10;  // a block could not be written fully
inline constexpr int kShredTailFailed = 20;   // the tail could not be written fully
inline constexpr int kShredSyncFailed = 30;   // the bytes could not be synced or the file closed

// rand() modulo 256.
int rand_byte();

// Overwrites the file at the logical path once, keeping its length: the same 1 MiB of fresh
// bytes for every whole block, then fresh bytes for the tail. The file is opened without
// following links anywhere on the path and without blocking, and must be a regular file with no
// other name (a FIFO, a device node or a file hard-linked elsewhere is left alone). It is never
// truncated, so the new bytes land where the old ones were. Writes "- - - - -" and
// "pass_count: 1" to standard output.
int shred_file(const std::string& path);

}  // namespace quorvex
