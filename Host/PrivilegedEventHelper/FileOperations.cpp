#include "Host/PrivilegedEventHelper/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/SecureOverwrite.h"

namespace eventhelper {
namespace {

using platform::Int64;
using platform::OverwriteFile;

constexpr size_t kChunk = 1 << 20;

ItemOutcome failure(ItemStatus status, int error, const std::string& what) {
    ItemOutcome o;
    o.status = status;
    o.error = error ? error : EIO;
    o.description = what + ": " + std::strerror(o.error);
    return o;
}

void fillRandom(unsigned char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::getrandom(bytes, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel randomness: still not the old bytes, and the last pass zeroes anyway.
            for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 151u);
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// One pass: every byte of the file written in place, then synced and closed, both checked.
bool overwritePass(const std::string& path, int fill, bool random, std::string* what, int* err) {
    auto file = OverwriteFile::openWithoutFollowing(path, OverwriteFile::Access::write, err);
    if (!file) {
        *what = *err == EMLINK ? "not overwritten, the file has other names: " + path
                               : "could not open " + path;
        return false;
    }
    const Int64 size = file->size();
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<Int64>(size, kChunk)),
                                      static_cast<unsigned char>(fill));
    for (Int64 offset = 0; offset < size;) {
        size_t n = static_cast<size_t>(std::min<Int64>(kChunk, size - offset));
        if (random) fillRandom(buffer.data(), n);
        if (!file->writeAll(offset, buffer.data(), n, err)) {
            *what = "could not write " + path;
            return false;
        }
        offset += static_cast<Int64>(n);
    }
    if (!file->syncData(err) || !file->close(err)) {
        *what = "could not sync " + path;
        return false;
    }
    return true;
}

bool verifyZero(const std::string& path, std::string* what, int* err) {
    auto file = OverwriteFile::openWithoutFollowing(path, OverwriteFile::Access::read, err);
    if (!file) {
        *what = "could not open " + path + " to check it";
        return false;
    }
    std::vector<unsigned char> buffer(kChunk);
    for (Int64 offset = 0;;) {
        ssize_t n = file->read(offset, buffer.data(), buffer.size(), err);
        if (n < 0) {
            *what = "could not read back " + path;
            return false;
        }
        if (n == 0) break;
        if (std::any_of(buffer.begin(), buffer.begin() + n, [](unsigned char b) { return b; })) {
            *err = EIO;
            *what = "overwritten bytes did not read back as zero: " + path;
            return false;
        }
        offset += n;
    }
    // Reads back the whole length that was written: a file cut meanwhile is not "shredded".
    return true;
}

// lstat through the folder's descriptor, no link followed on the way.
bool statNoFollow(const std::string& path, struct stat* st, int* err) {
    std::string leaf;
    int parent = platform::openParentNoFollow(path, &leaf);
    if (parent < 0) {
        *err = errno;
        return false;
    }
    bool ok = ::fstatat(parent, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!ok) *err = errno;
    ::close(parent);
    return ok;
}

// Overwrites every regular file below the folder; the first failure is kept, the rest still
// overwritten. Links and other items are left for the removal.
void overwriteBelow(const std::string& folder, ItemOutcome* first) {
    int fd = platform::openNoFollow(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        if (first->ok())
            *first = failure(ItemStatus::ShreadFail, errno, "could not open " + folder);
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is folder
    if (DIR* dir = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
                entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
        }
        ::closedir(dir);
    } else {
        ::close(fd);
    }
    for (const auto& [name, isFolder] : entries) {
        const std::string child = folder + "/" + name;
        if (isFolder) {
            overwriteBelow(child, first);
        } else {
            ItemOutcome o = overwriteFile(child);
            if (!o.ok() && first->ok()) *first = o;
        }
    }
}

}  // namespace

ItemOutcome removeItem(const std::string& path) {
    platform::SafeRemoveResult r = platform::safeRemoveItem(path);
    if (r.ok || r.error == ENOENT) return {};
    ItemOutcome o;
    o.status = ItemStatus::DeleteError;
    o.error = r.error;
    o.description = r.description;
    return o;
}

ItemOutcome overwriteFile(const std::string& path) {
    std::string what;
    int err = 0;
    if (!overwritePass(path, 0xFF, false, &what, &err) ||
        !overwritePass(path, 0, true, &what, &err) || !overwritePass(path, 0, false, &what, &err) ||
        !verifyZero(path, &what, &err)) {
        ItemOutcome o = failure(ItemStatus::ShreadFail, err, what);
        return o;
    }
    return {};
}

ItemOutcome shredItem(const std::string& path) {
    struct stat st;
    int err = 0;
    if (!statNoFollow(path, &st, &err))
        return failure(ItemStatus::DeleteError, err, "could not look at " + path);
    if (S_ISREG(st.st_mode)) {
        ItemOutcome o = overwriteFile(path);
        if (!o.ok()) return o;
    } else if (S_ISDIR(st.st_mode)) {
        ItemOutcome first;
        overwriteBelow(path, &first);
        if (!first.ok()) return first;
    }
    // Links, FIFOs and device nodes are never opened: removing the name is all there is to do.
    platform::SafeRemoveResult r = platform::safeRemoveItem(path);
    if (r.ok) return {};
    ItemOutcome o;
    o.status = ItemStatus::DeleteError;
    o.error = r.error;
    o.description = r.description;
    return o;
}

ItemOutcome moveItem(const std::string& source, const std::string& destination) {
    std::string fromLeaf, toLeaf;
    int from = platform::openParentNoFollow(source, &fromLeaf);
    if (from < 0)
        return failure(ItemStatus::MoveFail, errno, "could not open the folder of " + source);
    int to = platform::openParentNoFollow(destination, &toLeaf);
    if (to < 0) {
        int e = errno;
        ::close(from);
        return failure(ItemStatus::MoveFail, e, "could not open the folder of " + destination);
    }
    platform::guardMutation(platform::toHostPath(source));
    platform::guardMutation(platform::toHostPath(destination));
    int e = platform::renameNoReplaceAt(from, fromLeaf, to, toLeaf);
    ::close(from);
    ::close(to);
    if (e)
        return failure(ItemStatus::MoveFail, e, "could not move " + source + " to " + destination);
    return {};
}

}  // namespace eventhelper
