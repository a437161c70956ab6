#include "Platform/System/SharedLibrary.h"

#include <dlfcn.h>
#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Ends the process as the dynamic loader ends one that lacks a library it was linked with: a
// line naming what is missing, status 127.
[[noreturn]] void endForMissing(const char* soname, const char* what) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, soname, what);
    std::fflush(stderr);
    std::_Exit(127);
}

}  // namespace

void* SharedLibrary::handle() {
    std::call_once(opened_, [this] {
        handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* reason = ::dlerror();
            std::snprintf(reason_, sizeof reason_, "%s", reason ? reason : "not found");
        }
    });
    return handle_;
}

void* SharedLibrary::optional(const char* symbol) {
    void* library = handle();
    return library ? ::dlsym(library, symbol) : nullptr;
}

void* SharedLibrary::required(const char* symbol) {
    void* library = handle();
    if (!library) endForMissing(soname_, reason_);
    void* found = ::dlsym(library, symbol);
    if (!found) {
        char what[200];
        std::snprintf(what, sizeof what, "it has no %s", symbol);
        endForMissing(soname_, what);
    }
    return found;
}

}  // namespace platform
