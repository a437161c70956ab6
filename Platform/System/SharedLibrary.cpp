#include "Platform/System/SharedLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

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
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", soname_, reason_);
        std::abort();
    }
    void* found = ::dlsym(library, symbol);
    if (!found) {
        std::fprintf(stderr, "cannot load %s: it has no %s\n", soname_, symbol);
        std::abort();
    }
    return found;
}

}  // namespace platform
