/*
 * Turns an errno value into an error carrying the system's message, led by the context when one is
 * given.
 */
#include "Platform/Base/Error.h"

#include <cstring>

namespace platform {

Error Error::posix(int err, const std::string& context) {
    Error e;
    e.domain = "NSPOSIXErrorDomain";
    e.code = err;
    e.localizedDescription = std::strerror(err);
    if (!context.empty()) e.localizedDescription = context + ": " + e.localizedDescription;
    return e;
}

}  // namespace platform
