#pragma once
// Tests whose programs read /dev/null or write to it check first that it is the null device: a
// regular file left in its place (it happens on shared machines) fails them for no fault here.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace testsupport {

// Empty when /dev/null is the null device (character device 1, 3); else what is wrong.
inline std::string nullDeviceProblem() {
    struct stat st;
    if (::stat("/dev/null", &st) != 0)
        return "/dev/null is missing; this test needs the null device";
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return "";
    return "/dev/null is not the null device (character device 1, 3), and this test needs it; "
           "as root: rm /dev/null && mknod -m 666 /dev/null c 1 3";
}

}  // namespace testsupport
