#include "Platform/Base/Result.h"

#include <cerrno>
#include <cstring>

namespace platform {

SystemError systemError(int number, const std::string& what) {
    if (number == 0) number = EIO;
    return SystemError{number, what + ": " + std::strerror(number)};
}

}  // namespace platform
