/*
 * Builds the errors of failed calls; the overload taking a path composes its text through the
 * other one, then attaches call and path.
 */
#include "Platform/Base/Result.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

SystemError systemError(int number, const std::string& what) {
    if (number == 0) number = EIO;
    return SystemError{number, what + ": " + std::strerror(number), {}, {}};
}

SystemError systemError(int number, std::string call, std::string path) {
    std::string what = call.empty() ? path : call + " " + path;
    SystemError error = systemError(number, what);
    // Moved only here, after what was built from both.
    error.call = std::move(call);
    error.path = std::move(path);
    return error;
}

}  // namespace platform
