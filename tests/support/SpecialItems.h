#pragma once
// Items that are not regular files, for tests of code that must never open them to overwrite.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace testsupport {

struct SpecialItem {
    const char* name;
    std::function<void(TempRoot& root, const std::string& logical)> make;
    int error;       // what an overwrite refuses it with
    bool needsRoot;  // skip the case when not running as root
};

// A link to `linkTarget`, a folder, a FIFO (nobody reads it: an open for writing that waited
// for a reader would hang), a device node and a missing name.
inline std::vector<SpecialItem> itemsThatAreNotRegularFiles(const std::string& linkTarget) {
    return {
        {"symlink", [linkTarget](TempRoot& r, const std::string& p) { r.symlink(p, linkTarget); },
         ELOOP, false},
        {"folder", [](TempRoot& r, const std::string& p) { r.mkdir(p); }, EISDIR, false},
        {"fifo",
         [](TempRoot& r, const std::string& p) { ASSERT_EQ(::mkfifo(r.host(p).c_str(), 0600), 0); },
         EINVAL, false},
        {"device",
         [](TempRoot& r, const std::string& p) {
             ASSERT_EQ(::mknod(r.host(p).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << errno;
         },
         EINVAL, true},
        {"missing", [](TempRoot&, const std::string&) {}, ENOENT, false},
    };
}

}  // namespace testsupport
