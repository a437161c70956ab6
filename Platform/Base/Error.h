#pragma once
// A failure as a value: domain, code and the text shown to people.

#include <string>

namespace platform {

struct Error {
    std::string domain;  // "NSPOSIXErrorDomain", "NSCocoaErrorDomain", ...
    int code = 0;
    std::string localizedDescription;

    static Error posix(int err, const std::string& context = {});
};

}  // namespace platform
